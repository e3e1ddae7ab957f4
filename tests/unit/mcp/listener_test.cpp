// The MCP listener under hostile load: oversized heads, slow senders, floods of
// connections, another user's processes, and the descriptor limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/clock.h"
#include "mcp/peer.h"
#include "support/manual_clock.h"
#include "unit/mcp/live_server.h"
#include "unit/mcp/raw_client.h"

namespace sorvalen::mcp {
namespace {

// A whole `initialize` request whose head is exactly `head_bytes` long
// (padded with one header), or as close as the fixed part allows.
std::string request_with_head(int port, std::size_t head_bytes) {
  std::string fixed = head_start(port) + "Accept: application/json, text/event-stream\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(std::strlen(kInit)) +
                      "\r\nX-Pad: \r\n\r\n";
  std::string pad(head_bytes > fixed.size() ? head_bytes - fixed.size() : 0, 'a');
  std::string head = fixed;
  head.insert(head.find("X-Pad: ") + 7, pad);
  return head + kInit;
}

TEST_F(LiveServer, RequestHeadIsCappedBeforeItIsRead) {
  const std::size_t limit = ListenerLimits{}.max_head_bytes;
  struct Case {
    std::size_t head_bytes;
    std::string status;
  };
  const Case cases[] = {
      {1024, "HTTP/1.1 200 OK"},
      {limit - 1, "HTTP/1.1 200 OK"},
      {limit, "HTTP/1.1 200 OK"},
      {limit + 1, "HTTP/1.1 431 Request Header Fields Too Large"},
      {4 * limit, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(request_with_head(port, c.head_bytes));
    EXPECT_EQ(client.status_line(), c.status) << c.head_bytes;
  }

  // An endless stream of header lines: refused after the cap, without reading
  // the rest, and the server goes on serving.
  RawClient flood(port);
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "X-Flood-" + std::to_string(i) + ": " + std::string(100, 'x') + "\r\n";
  std::thread sender([&] {
    if (!flood.send(head_start(port))) return;
    for (int i = 0; i < 500 && flood.send(lines); ++i) {
    }
  });
  EXPECT_EQ(flood.status_line(), "HTTP/1.1 431 Request Header Fields Too Large");
  sender.join();
  EXPECT_EQ(initialize().size(), 32u);
}

TEST_F(LiveServer, SlowSendersHoldNoThread) {
  // More silent half-requests than the listener has worker threads, some in
  // the head and some in the body.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(slow.back()->connected());
    if (i % 2 == 0)
      slow.back()->send(head_start(port));
    else
      slow.back()->send(head_start(port) + "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
  }
  auto cli = client();
  cli.set_read_timeout(4, 0);
  auto res = cli.Post("/mcp", headers(), kInit, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Deadlines on an injected clock.
class DeadlineServer : public LiveServer {
 protected:
  void SetUp() override {
    base::set_clock(clock);
    LiveServer::SetUp();
  }
  void TearDown() override {
    LiveServer::TearDown();
    base::set_clock(nullptr);
  }
  std::shared_ptr<sorvalen::testing::ManualClock> clock = std::make_shared<sorvalen::testing::ManualClock>();
};

TEST_F(DeadlineServer, HeadAndBodyMustArriveWithinTheDeadlineFromAccept) {
  const auto deadline = ListenerLimits{}.request_deadline;
  std::string whole = request_with_head(port, 200);
  std::size_t head_end = whole.find("\r\n\r\n") + 4;
  struct Case {
    std::size_t sent_first;  // bytes sent before the clock moves
    std::chrono::steady_clock::duration waited;
    bool served;
  };
  const Case cases[] = {
      {10, deadline - std::chrono::milliseconds(1), true},
      {10, deadline, false},
      {10, deadline + std::chrono::seconds(50), false},
      {head_end + 5, deadline - std::chrono::milliseconds(1), true},
      {head_end + 5, deadline, false},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(whole.substr(0, c.sent_first));
    // The server has the connection once a request on another one is answered.
    EXPECT_EQ(initialize().size(), 32u);
    clock->advance(c.waited);
    if (c.served) {
      client.send(whole.substr(c.sent_first));
      EXPECT_EQ(client.status_line(), "HTTP/1.1 200 OK") << c.sent_first;
    } else {
      EXPECT_TRUE(client.closed_within(std::chrono::seconds(30))) << c.sent_first;
    }
  }
}

TEST_F(DeadlineServer, ADripFeedingSenderIsClosedAtTheDeadline) {
  // One byte of head now and then keeps every read short: only a deadline
  // from accept ends it.
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  client.send(head_start(port) + "X-Drip: ");
  EXPECT_EQ(initialize().size(), 32u);  // the server has the connection
  std::atomic<bool> closed{false};
  std::thread drip([&] {
    while (!closed && client.send("a")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  clock->advance(ListenerLimits{}.request_deadline);
  EXPECT_TRUE(client.closed_within(std::chrono::seconds(30)));
  closed = true;
  drip.join();
}

class BoundedServer : public LiveServer {
 protected:
  ListenerLimits limits() const override {
    ListenerLimits l;
    l.max_connections = 4;
    l.max_connections_per_peer = 3;
    return l;
  }
};

TEST_F(BoundedServer, AFloodClosesTheLongestWaitingConnectionsNotTheNewcomer) {
  // The server accepts in the order of connecting, on one thread: each new
  // connection is weighed after all earlier ones.
  auto open_waiting = [&](const char* from) {
    auto c = std::make_unique<RawClient>(port, from);
    EXPECT_TRUE(c->connected());
    c->send(head_start(port));
    return c;
  };
  auto c1 = open_waiting("127.0.0.2");
  auto c2 = open_waiting("127.0.0.2");
  auto c3 = open_waiting("127.0.0.2");
  // A fourth from the same peer: over its bound of 3, its oldest goes.
  auto c4 = open_waiting("127.0.0.2");
  EXPECT_TRUE(c1->closed_within(std::chrono::seconds(30)));
  // Others: 127.0.0.3 takes the fourth place, then one more is over the
  // total of 4 and the oldest of all (c2) goes.
  auto c5 = open_waiting("127.0.0.3");
  auto c6 = open_waiting("127.0.0.3");
  EXPECT_TRUE(c2->closed_within(std::chrono::seconds(30)));
  // Those left are still served.
  for (auto* c : {c3.get(), c4.get(), c5.get(), c6.get()}) {
    c->send("Accept: application/json\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(std::strlen(kInit)) + "\r\n\r\n" + kInit);
    EXPECT_EQ(c->status_line(), "HTTP/1.1 200 OK");
  }
}

TEST_F(BoundedServer, AFloodNeverClosesAServedClientsKeptAliveConnection) {
  // A client served once keeps its connection open for its next request.
  RawClient agent(port);
  ASSERT_TRUE(agent.connected());
  agent.send(request_with_head(port, 300));
  ASSERT_EQ(agent.reply(), "HTTP/1.1 200 OK");
  // A flood from the same peer and from others, past both bounds: only
  // connections that never completed a request make room.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.4", "127.0.0.4", "127.0.0.1"}) {
    flood.push_back(std::make_unique<RawClient>(port, from));
    ASSERT_TRUE(flood.back()->connected());
    flood.back()->send(head_start(port));
  }
  // The listener has weighed every newcomer once a request on the newest is served.
  flood.back()->send("Accept: application/json\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(std::strlen(kInit)) + "\r\n\r\n" + kInit);
  EXPECT_EQ(flood.back()->reply(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(flood.front()->closed_within(std::chrono::seconds(30)));
  agent.send(request_with_head(port, 300));
  EXPECT_EQ(agent.reply(), "HTTP/1.1 200 OK");
}

// A chunked body whose framing never ends is refused within the head cap;
// chunked bodies themselves are read.
TEST_F(LiveServer, ChunkedFramingThatNeverEndsIsRefusedAtTheHeadCap) {
  const std::string head = head_start(port) +
                           "Accept: application/json\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
  const std::size_t cap = ListenerLimits{}.max_head_bytes;
  struct Case {
    std::string name, start, endless;
  };
  const Case cases[] = {
      {"chunk size", "", "f"},
      {"chunk extension", "1;a=", "b"},
      {"trailer", "0\r\nX-Trailer: ", "t"},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    std::string more(16 * 1024, c.endless[0]);
    std::thread sender([&] {
      if (!client.send(head + c.start)) return;
      for (std::size_t sent = 0; sent < 64 * cap && client.send(more); sent += more.size()) {
      }
    });
    EXPECT_EQ(client.status_line(), "HTTP/1.1 431 Request Header Fields Too Large") << c.name;
    sender.join();
  }
  // A whole chunked body, one byte per chunk at first.
  std::string body = kInit;
  std::string chunked;
  for (std::size_t i = 0; i < 10; ++i) chunked += "1\r\n" + body.substr(i, 1) + "\r\n";
  chunked += "10;ext=1\r\n" + body.substr(10, 16) + "\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size() - 26);
  chunked += std::string(size) + "\r\n" + body.substr(26) + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
  RawClient client(port);
  client.send(head + chunked);
  EXPECT_EQ(client.reply(), "HTTP/1.1 200 OK");
}

// Bytes of requests held at once, read or waiting for a worker.
class HeldBytesServer : public LiveServer {
 protected:
  ListenerLimits limits() const override {
    ListenerLimits l;
    l.worker_threads = 1;
    l.max_held_bytes = 1024 * 1024;
    return l;
  }
};

TEST_F(HeldBytesServer, RequestsBeyondTheHeldBytesAreRefused) {
  // The only worker streams a session's events: whole requests wait for it.
  std::string session = initialize();
  RawClient events(port);
  events.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session +
              "\r\n\r\n");
  ASSERT_EQ(events.status_line(), "HTTP/1.1 200 OK");

  // Five requests of 300 KiB, four whole and one still being read: three fit
  // in 1 MiB and wait, two do not, whichever comes last.
  auto body_of = [](std::size_t bytes) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":""}})";
    body.insert(body.size() - 3, std::string(bytes - body.size(), 'x'));
    return body;
  };
  const std::string whole = head_start(port) +
                            "Accept: application/json\r\nContent-Type: application/json\r\nMcp-Session-Id: " +
                            session + "\r\nContent-Length: 307200\r\n\r\n" + body_of(300 * 1024);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->connected());
  }
  std::vector<std::thread> senders;
  for (int i = 0; i < 5; ++i) {
    senders.emplace_back([&, i] { clients[i]->send(i < 4 ? whole : whole.substr(0, whole.size() - 1)); });
  }
  for (auto& t : senders) t.join();

  std::vector<bool> answered(clients.size());
  std::size_t refused = 0;
  while (refused < 2) {
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < clients.size(); ++i) fds.push_back({answered[i] ? -1 : clients[i]->fd(), POLLIN, 0});
    ASSERT_GT(::poll(fds.data(), fds.size(), 30'000), 0) << refused << " refused";
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents || answered[i]) continue;
      answered[i] = true;
      ++refused;
      EXPECT_EQ(clients[i]->status_line(), "HTTP/1.1 503 Service Unavailable") << i;
    }
  }
  EXPECT_EQ(refused, 2u);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!answered[i]) {
      EXPECT_FALSE(clients[i]->answered_now()) << i << " waits for the worker";
    }
  }
}

TEST_F(HeldBytesServer, ConnectionsHoardingTheBudgetGiveWayToASmallRequest) {
  // Three connections hold all but 100 bytes of the budget in bodies they do
  // not finish (each one an `initialize` padded to 500 KiB).
  const std::size_t budget = limits().max_held_bytes;
  auto padded_init = [](std::size_t bytes) {
    std::string body = kInit;
    const std::string pad = R"(,"pad":")";
    const std::size_t at = body.rfind('}');  // the end of the params
    body.insert(body.rfind('}', at - 1), pad + std::string(bytes - body.size() - pad.size() - 1, 'x') + "\"");
    return body;
  };
  const std::string body = padded_init(500 * 1024);
  const std::string whole = post_of(port, body);
  const std::size_t sent[] = {450 * 1024, 400 * 1024, budget - 850 * 1024 - 100};
  std::vector<std::unique_ptr<RawClient>> hoarders;
  for (std::size_t bytes : sent) {
    hoarders.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(hoarders.back()->connected());
    ASSERT_TRUE(hoarders.back()->send(whole.substr(0, bytes)));
    ASSERT_TRUE(read_by_server(*hoarders.back(), port));
  }

  // A small honest request goes beyond: the biggest hoarder gives way.
  RawClient honest(port);
  ASSERT_TRUE(honest.send(post_of(port, kInit)));
  EXPECT_EQ(honest.reply(), "HTTP/1.1 200 OK");
  const std::string refused = hoarders[0]->whole_reply();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_EQ(header_of(refused, "Retry-After"), "1");
  EXPECT_TRUE(hoarders[0]->closed_within(std::chrono::seconds(30)));
  EXPECT_FALSE(hoarders[1]->answered_now());
  EXPECT_FALSE(hoarders[2]->answered_now());
  // The others still finish their requests and are served.
  for (std::size_t i : {1u, 2u}) {
    ASSERT_TRUE(hoarders[i]->send(whole.substr(sent[i])));
    EXPECT_EQ(hoarders[i]->reply(), "HTTP/1.1 200 OK") << i;
  }
}

// An event stream's connection ends with the stream, and its head says so:
// a client that took it for kept alive would send its next request into the
// close once the stream ended (as it does when the session is deleted).
TEST_F(LiveServer, AnEventStreamsConnectionEndsWithItAndSaysSo) {
  std::string session = initialize();
  RawClient events(port);
  events.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session +
              "\r\n\r\n");
  const std::string head = events.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;

  RawClient end(port);
  end.send("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: " + session + "\r\n\r\n");
  EXPECT_FALSE(end.status_line().empty());
  EXPECT_TRUE(events.closed_within(std::chrono::seconds(10)));
}

TEST_F(LiveServer, PeersOfAnotherUserAreRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As "nobody": connect and ask; the server must close without a word.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    RawClient c(port);
    if (!c.connected()) ::_exit(3);
    c.send(request_with_head(port, 300));
    ::_exit(c.status_line() == "" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: setuid failed, 3: no connection";
  // Our own user is served.
  EXPECT_EQ(initialize().size(), 32u);
}

// What a reader makes of a connection's bytes, fed `piece` bytes at a time
// and then `endless` over and over (up to `endless_bytes`): each request's
// body or the refusal's status, and the most bytes it held at once.
struct ReadOutcome {
  std::vector<std::string> results;
  std::size_t most_held = 0;
};
ReadOutcome read_bytes(std::size_t max_head, const std::string& bytes, std::size_t piece,
                       const std::string& endless = {}, std::size_t endless_bytes = 0) {
  RequestReader reader(max_head);
  ReadOutcome out;
  std::size_t at = 0, endless_fed = 0;
  for (;;) {
    out.most_held = std::max(out.most_held, reader.held_bytes());
    switch (reader.step()) {
      case RequestReader::Step::NeedMore: {
        auto space = reader.space();
        std::size_t n = 0;
        if (at < bytes.size()) {
          n = std::min({piece, space.size(), bytes.size() - at});
          std::memcpy(space.data(), bytes.data() + at, n);
          at += n;
        } else if (!endless.empty() && endless_fed < endless_bytes) {
          for (; n < space.size() && n < piece; ++n) space[n] = endless[(endless_fed + n) % endless.size()];
          endless_fed += n;
        } else {
          return out;  // the peer stopped sending
        }
        reader.commit(n);
        break;
      }
      case RequestReader::Step::Head: reader.read_body(); break;
      case RequestReader::Step::Done: out.results.push_back("body " + reader.take().body); break;
      case RequestReader::Step::Refused:
        out.results.push_back(std::to_string(reader.refusal().status) + " " + reader.refusal().body);
        return out;
    }
  }
}

TEST(McpRequestReader, ReadsRequestsWithinTheHeadAndBodyCaps) {
  constexpr std::size_t kHead = 1024;
  const std::string post = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk_too_long = "431 Request Header Fields Too Large: a chunk header or trailer exceeds 1024 bytes";
  const std::string head_too_long = "431 Request Header Fields Too Large: request head exceeds 1024 bytes";
  const std::string too_large = "413 Payload Too Large: request body exceeds 4194304 bytes";
  char huge_chunk[32];
  std::snprintf(huge_chunk, sizeof huge_chunk, "%zx\r\n", kMaxBodyBytes + 1);
  struct Case {
    std::string name, bytes, endless;
    std::vector<std::string> results;
    std::vector<std::size_t> pieces = {3, 4096, std::size_t{1} << 20};
  };
  // Byte by byte as well: the chunked framing is where a parser resumes mid-line.
  const std::vector<std::size_t> small_pieces = {1, 2, 3, 4, 5, 4096};
  const Case cases[] = {
      {"length", post + "Content-Length: 5\r\n\r\nhello", "", {"body hello"}},
      {"pipelined", post + "Content-Length: 2\r\n\r\nab" + post + "Content-Length: 1\r\n\r\nc", "", {"body ab", "body c"}},
      {"no body", "GET /mcp HTTP/1.1\r\nHost: x\r\n\r\n", "", {"body "}},
      {"chunked", chunked + "2;x=y\r\nab\r\n1\r\nc\r\n0\r\nX-Trailer: 1\r\n\r\n", "", {"body abc"}},
      {"head without end", post + "X-Long: ", "a", {head_too_long}},
      {"chunk size without end", chunked, "f", {chunk_too_long}},
      {"chunk extension without end", chunked + "1;", "e", {chunk_too_long}},
      {"trailer without end", chunked + "0\r\nX-Trailer: ", "t", {chunk_too_long}},
      {"trailer lines without end", chunked + "0\r\n", "X-T: 1\r\n", {chunk_too_long}},
      {"length above the body cap", post + "Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n", "",
       {too_large}},
      {"chunk above the body cap", chunked + huge_chunk, "x", {too_large}},
      {"chunks above the body cap", chunked, "ffff\r\n" + std::string(0xffff, 'x') + "\r\n", {too_large}},
      {"not HTTP", "\x01\x02 nonsense\r\n\r\n", "", {"400 Bad Request"}},
      {"empty chunked body", chunked + "0\r\n\r\n" + post + "Content-Length: 1\r\n\r\nc", "", {"body ", "body c"},
       small_pieces},
      {"trailer after the only chunk", chunked + "0\r\nX-Trailer: 1\r\n\r\n", "", {"body "}, small_pieces},
      {"quoted chunk extensions", chunked + "2;a=\"x\\\"\\\\;\\r\";b\r\nab\r\n0;c=\"\"\r\n\r\n", "", {"body ab"}, small_pieces},
      {"quoted chunk extension left open", chunked + "4;ext=\"\r\nabcd\r\n0\r\n\r\n", "", {"400 Bad Request"},
       small_pieces},
      {"quoted chunk extension without end", chunked + "4;ext=\"", "q", {chunk_too_long}, small_pieces},
      {"quoted extension of the last chunk left open", chunked + "0;ext=\"\r\n", "X-T: 1\r\n", {"400 Bad Request"},
       small_pieces},
      {"last chunk line and trailer without end", chunked + "0;" + std::string(600, 'e') + "\r\n", "X-T: 1\r\n",
       {chunk_too_long}, small_pieces},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : c.pieces) {
      ReadOutcome out = read_bytes(kHead, c.bytes, piece, c.endless, 2 * kMaxBodyBytes);
      EXPECT_EQ(out.results, c.results) << c.name << ", pieces of " << piece;
      // Never more than the head cap unparsed, beside the head and the body.
      EXPECT_LE(out.most_held, 3 * kHead + kMaxBodyBytes) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(McpPeer, OwnerOfALoopbackConnection) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  RawClient client(ntohs(addr.sin_port));
  ASSERT_TRUE(client.connected());
  sockaddr_in remote{};
  len = sizeof remote;
  int accepted = ::accept(server, reinterpret_cast<sockaddr*>(&remote), &len);
  ASSERT_GE(accepted, 0);
  auto uid = peer::owner_uid({remote.sin_addr.s_addr, ntohs(remote.sin_port)},
                             {addr.sin_addr.s_addr, ntohs(addr.sin_port)});
  ASSERT_TRUE(uid) << uid.error().full();
  EXPECT_EQ(*uid, ::getuid());
  // A port nobody uses has no owner.
  EXPECT_FALSE(peer::owner_uid({remote.sin_addr.s_addr, 1}, {addr.sin_addr.s_addr, ntohs(addr.sin_port)}));
  ::close(accepted);
  ::close(server);
}

TEST(McpPeer, ProcTableRows) {
  // 127.0.0.1:40000 -> 127.0.0.1:47823 owned by 1000; the listener itself by 0.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:BACF 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0100007F:9C40 0100007F:BACF 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:BACF 01 00000000:00000000 "
      "00:00000000 00000000  1001        0 3 1\n";
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(peer::find_in_proc_table(tcp, {loopback, 40000}, {loopback, 47823}), 1000u);
  EXPECT_EQ(peer::find_in_proc_table(tcp, {loopback, 40001}, {loopback, 47823}), std::nullopt);
  EXPECT_EQ(peer::find_in_proc_table(tcp, {htonl(0x7f000002), 40000}, {loopback, 47823}), std::nullopt);
  EXPECT_EQ(peer::find_in_proc_table(tcp6, {loopback, 40001}, {loopback, 47823}), 1001u);
  EXPECT_EQ(peer::find_in_proc_table("", {loopback, 40000}, {loopback, 47823}), std::nullopt);
}

TEST(McpListener, RaisesTheOpenFileLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto status = std::make_shared<McpStatusCell>(true, 0);
  {
    std::jthread server([status](std::stop_token stop) { serve(AppHandle{status}, 0, stop); });
    ASSERT_TRUE(status->wait_settled(std::chrono::seconds(30)).running);
  }
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace sorvalen::mcp
