/*
 * Tests the MCP HTTP transport at two levels. The LiveServer tests send real requests over a
 * loopback socket; the TransportTest ones hand HttpRequest values straight to a Transport, on a
 * steady clock that they move by hand, so that idle time costs no waiting. Either way an
 * initialize request comes first, and its reply carries the session id that later requests must
 * send. SessionTableTest adds a chat server that can hold back its answer, which keeps one request
 * running while hundreds of other sessions come and go.
 */
#include "mcp/transport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/clock.h"
#include "mcp/server.h"
#include "store/config.h"
#include "unit/mcp/live_server.h"
#include "unit/store/store_fixture.h"

namespace sorvalen::mcp {
namespace {

TEST_F(LiveServer, ReportsTheBoundPort) {
  // The real port is known only after the bind; the status and the log line must both name it.
  EXPECT_NE(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  EXPECT_EQ(status->snapshot().url, url);
  EXPECT_EQ(log(1), std::vector<std::string>{"[mcp] ouvindo em " + url});
}

// Each row changes one thing about a good request, so its status shows which check answered: 403
// for Host or Origin, 404 for the path, 405 for the method.
TEST_F(LiveServer, HostOriginPathAndMethodTable) {
  const std::string p = std::to_string(port);
  struct Case {
    std::string method, path, host, origin;
    int status;
  };
  // Host must be a loopback name as a whole: "127.0.0.1.nip.io" merely begins like one and is
  // refused. An Origin is optional, but when sent it must be local too, and the literal "null" is
  // not. Paths match by segment: "/mcp/a" belongs to the endpoint, "/mcpx" does not.
  const Case cases[] = {
      {"POST", "/mcp", "localhost:" + p, "", 200},
      {"POST", "/mcp", "127.0.0.1:" + p, "", 200},
      {"POST", "/mcp", "[::1]:" + p, "", 200},
      {"POST", "/mcp", "localhost", "http://localhost:5173", 200},
      {"POST", "/mcp/a", "127.0.0.1:" + p, "", 200},
      {"POST", "/mcp/", "127.0.0.1:" + p, "", 200},
      {"POST", "/mcp", "evil.example", "", 403},
      {"POST", "/mcp", "127.0.0.1.nip.io:" + p, "", 403},
      {"POST", "/mcp", "127.0.0.1:" + p, "http://evil.example", 403},
      {"POST", "/mcp", "127.0.0.1:" + p, "null", 403},
      {"POST", "/", "127.0.0.1:" + p, "", 404},
      {"GET", "/mcpx", "127.0.0.1:" + p, "", 404},
      {"PUT", "/mcp", "127.0.0.1:" + p, "", 405},
  };
  for (const auto& c : cases) {
    auto h = headers(c.host);
    if (!c.origin.empty()) h.emplace("Origin", c.origin);
    auto cli = client();
    auto res = c.method == "PUT"  ? cli.Put(c.path, h, kInit, "application/json")
               : c.method == "GET" ? cli.Get(c.path, h)
                                   : cli.Post(c.path, h, kInit, "application/json");
    ASSERT_TRUE(res) << c.method << " " << c.path << " " << c.host;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " " << c.host << " " << c.origin;
    // Rows with an Origin are left out, since their 403 comes from the other check.
    if (c.status == 403 && c.origin.empty()) {
      EXPECT_EQ(res->body, "Forbidden: Host header is not allowed");
    }
    if (c.status == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), "GET, POST, DELETE");
    }
  }
  // Written as raw bytes because the HTTP client would add a Host by itself. A request without one
  // is refused like one with a foreign name.
  EXPECT_EQ(raw_status_line(port, "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"), "HTTP/1.1 403 Forbidden");
}

TEST_F(LiveServer, BodyLimit) {
  // One byte over the cap of 4194304, which is 4 * 1024 * 1024.
  std::string big(kMaxBodyBytes + 1, ' ');
  auto res = client().Post("/mcp", headers(), big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "Payload Too Large: request body exceeds 4194304 bytes");
  // At the limit the body is read (and found not to be JSON).
  std::string at_limit(kMaxBodyBytes, ' ');
  // A 400 instead of 413 shows that a body of exactly the cap got past the size check.
  res = client().Post("/mcp", headers(), at_limit, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(LiveServer, SessionLifecycle) {
  auto cli = client();
  // A missing session id gives 400 and an unknown one 404, so a client can tell a malformed
  // request from a session it has to open again.
  auto res = cli.Post("/mcp", headers(), kList, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);  // no session

  auto h = headers();
  h.emplace("Mcp-Session-Id", "unknown");
  res = cli.Post("/mcp", h, kList, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  std::string id = initialize();
  ASSERT_EQ(id.size(), 32u);
  h = headers();
  h.emplace("Mcp-Session-Id", id);
  h.emplace("MCP-Protocol-Version", "2025-06-18");
  res = cli.Post("/mcp", h, kList, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_NE(res->body.find("\"add_meeting_to_folder\""), std::string::npos);

  // A notification has no id and so gets no answer, only 202.
  res = cli.Post("/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);

  auto bad_version = h;
  // Headers is a multimap: without the erase, the emplace below would add a second version next to
  // the good one.
  bad_version.erase("MCP-Protocol-Version");
  bad_version.emplace("MCP-Protocol-Version", "1999-01-01");
  res = cli.Post("/mcp", bad_version, kList, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);

  // This protocol version has no batches.
  res = cli.Post("/mcp", h,
                 R"([{"jsonrpc":"2.0","id":"p","method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"}])",
                 "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);

  // A second agent gets a session of its own; ending one leaves the other.
  std::string other = initialize();
  EXPECT_NE(other, id);
  // Ends the first session only. Its id then gets the same 404 as one that never existed.
  res = cli.Delete("/mcp", h);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = cli.Post("/mcp", h, kList, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);  // deleted
  // The second session's request leaves out the protocol version header and is still accepted.
  auto h2 = headers();
  h2.emplace("Mcp-Session-Id", other);
  res = cli.Post("/mcp", h2, kList, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(LiveServer, EventStreamAnswersAndGetStream) {
  std::string id = initialize();
  // Accept names the event stream alone, so even a plain ping is answered as one event, closed by
  // a blank line.
  httplib::Headers h = {{"Host", "localhost"}, {"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}};
  auto res = client().Post("/mcp", h, R"({"jsonrpc":"2.0","id":4,"method":"ping"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n\n");

  // A GET stream stays open until the session ends.
  std::atomic<bool> opened{false};
  int stream_status = 0;
  // Get does not return while the stream is open, so it needs a thread of its own.
  std::thread reader([&] {
    auto cli = client();
    auto r = cli.Get("/mcp", h, [&](const httplib::Response& response) {
      // Stored before opened is set: the atomic orders the two, so the test thread may read the
      // plain int once it has seen the flag.
      stream_status = response.status;
      opened = true;
      return true;
    }, [](const char*, size_t) { return true; });
  });
  while (!opened) std::this_thread::yield();
  EXPECT_EQ(stream_status, 200);
  // A session has one GET stream at a time; the second is refused with 409 while the first stays
  // open.
  auto second = client().Get("/mcp", h);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  // Has to come before the join, which would otherwise wait for a stream that nobody ends.
  auto del = client().Delete("/mcp", h);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  reader.join();  // returns because deleting the session ended the stream
}

TEST_F(LiveServer, BindFailureIsReported) {
  log(1);  // the running server's line first
  // A cell of its own, so the failed start does not overwrite the status of the server that holds
  // the port.
  auto other = std::make_shared<McpStatusCell>(true, static_cast<std::uint16_t>(port));
  serve(AppHandle{other}, static_cast<std::uint16_t>(port));  // returns: the port is taken
  auto s = other->snapshot();
  EXPECT_FALSE(s.running);
  std::string expected = "não consegui abrir 127.0.0.1:" + std::to_string(port) + ": ";
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->substr(0, expected.size()), expected);
  // The system's reason is passed on after the prefix.
  EXPECT_NE(s.error->find("in use"), std::string::npos) << *s.error;
  // After a failure the status still gives the address that was tried.
  EXPECT_EQ(s.url, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  auto lines = log(2);
  EXPECT_EQ(lines.back(), "[mcp] " + *s.error);
}

// Session limits, on an injected clock (no sockets).
class ManualClock final : public base::Clock {
 public:
  // Stays real: these tests move only the steady time, which idle time is measured by.
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return steady; }
  // Starts at zero and moves only when a test adds to it.
  std::chrono::steady_clock::time_point steady{};
};

// Requests straight to a transport, on an injected clock (no sockets).
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { base::set_clock(clock); }
  // Takes the manual clock out again, so later tests do not run on a time that stands still.
  void TearDown() override { base::set_clock(nullptr); }

  // Uses "localhost" as Host and leaves Origin unset, so the request passes those checks and the
  // reply depends on session and body.
  static HttpRequest make(const std::string& method, std::optional<std::string> session, std::string body) {
    HttpRequest r;
    r.method = method;
    r.path = "/mcp";
    r.host = "localhost";
    r.session_id = std::move(session);
    r.body = std::move(body);
    return r;
  }
  // The form of handle that returns the reply. SessionTableTest uses the one with a callback where
  // it must not wait.
  HttpReply request(Transport& t, const std::string& method, std::optional<std::string> session, std::string body) {
    return t.handle(make(method, std::move(session), std::move(body)));
  }
  // An open event stream of a session (closed when the test ends it).
  std::shared_ptr<EventStream> open_stream(Transport& t, const std::string& session) {
    HttpRequest r = make("GET", session, "");
    r.accept = "text/event-stream";
    HttpReply reply = t.handle(r);
    EXPECT_EQ(reply.status, 200);
    return reply.stream;
  }
  // Opens a session under `version`; its id, or the refusal's status as text.
  std::string open(Transport& t, const std::string& version = "2025-06-18") {
    // The version decides what the session accepts later, batches above all.
    std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
                       R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
    auto reply = request(t, "POST", std::nullopt, init);
    if (reply.status != 200) return std::to_string(reply.status);
    // The session id is the first header of the reply. It has 32 characters, so a test that checks
    // the size can tell it from a three-digit status.
    return reply.headers.at(0).second;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(TransportTest, IdleSessionsExpireAndTheLeastRecentlyUsedMakesRoom) {
  // Room for two sessions, so the third one opened already has to push one out.
  TransportLimits limits;
  limits.max_sessions = 2;
  limits.idle_expiry = std::chrono::minutes(30);
  Transport t(AppHandle{}, limits);

  // a opens at minute 0 and b at minute 10. The request at minute 20 makes a the more recent, so c
  // takes the place of b.
  std::string a = open(t);
  clock->steady += std::chrono::minutes(10);
  std::string b = open(t);
  clock->steady += std::chrono::minutes(10);
  EXPECT_EQ(request(t, "POST", a, kList).status, 200);  // a is now the more recent
  std::string c = open(t);                               // full: b, the least recently used, ends
  EXPECT_EQ(request(t, "POST", b, kList).status, 404);
  EXPECT_EQ(request(t, "POST", a, kList).status, 200);

  // Whatever its age: a session used a moment ago makes room as well, when
  // it is the least recently used.
  EXPECT_EQ(request(t, "POST", c, kList).status, 200);
  // Without this second, c and a would have been used at the same instant and the choice between
  // them would not be settled.
  clock->steady += std::chrono::seconds(1);
  EXPECT_EQ(request(t, "POST", a, kList).status, 200);
  std::string d = open(t);
  EXPECT_EQ(d.size(), 32u);
  EXPECT_EQ(request(t, "POST", c, kList).status, 404);

  // A session with an open event stream stays, though least recently used.
  auto a_stream = open_stream(t, a);
  // By time alone a would have to go, as d is used one second later; the open stream protects a,
  // and d goes instead.
  clock->steady += std::chrono::seconds(1);
  EXPECT_EQ(request(t, "POST", d, kList).status, 200);
  std::string e = open(t);
  EXPECT_EQ(request(t, "POST", d, kList).status, 404);
  EXPECT_EQ(request(t, "POST", a, kList).status, 200);

  // Only when every session is busy is a newcomer told to come back soon.
  auto e_stream = open_stream(t, e);
  // Now a and e both have an open stream, so nobody can make room. The newcomer gets 503 with a
  // time to retry, and no session in use is closed for it.
  HttpReply busy = request(t, "POST", std::nullopt, kInit);
  EXPECT_EQ(busy.status, 503);
  ASSERT_EQ(busy.headers.size(), 1u);
  EXPECT_EQ(busy.headers[0].first + ": " + busy.headers[0].second, "Retry-After: 1");
  a_stream->close();
  e_stream->close();

  // Exactly the limit since a and e were last used, so the bound itself already counts as expired.
  clock->steady += std::chrono::minutes(30);
  EXPECT_EQ(request(t, "POST", a, kList).status, 404);  // idle too long
  // e is gone as well, although no request asked for it.
  EXPECT_EQ(t.session_count(), 0u);
}

// One-shot agents (a command-line agent run, a killed client) open a session,
// make a call or two and never end it.
class SessionTableTest : public TransportTest {
 protected:
  static constexpr const char* kMeeting = "20250314-093012-345";
  // query_meetings needs a stored meeting to name and a token to be signed in; without them it
  // would fail before it reached the chat server.
  void SetUp() override {
    TransportTest::SetUp();
    testing::put_record(kMeeting);
    app.config = std::make_shared<config::Config>(json::Value{{"account", {{"token", "tok"}}}});
  }

  testing::TempHome home;
  // Its hold and release decide when a question gets its answer.
  HeldChat chat;
  AppHandle app;
};

TEST_F(SessionTableTest, HundredsOfOneShotClientsNeverLockOutNorCloseASessionInUse) {
  constexpr std::size_t kOneShot = 500;
  const std::string query = R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"query_meetings",)"
                            R"("arguments":{"query":"?","meeting_ids":["20250314-093012-345"]}}})";
  const std::string call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_meetings"}})";
  struct Case {
    std::size_t max_sessions;
    std::size_t open_at_end;
  };
  // At the default limit everything fits: 500 one-shot sessions plus the asking and the regular
  // one make 502. With 16 the table stays full, and nearly every newcomer pushes out an older
  // one-shot session.
  const Case cases[] = {{TransportLimits{}.max_sessions, kOneShot + 2}, {16, 16}};
  for (const auto& k : cases) {
    TransportLimits limits;
    limits.max_sessions = k.max_sessions;
    Transport t(app, limits);
    // Must come before the question is sent, or the answer could be back before the other clients
    // arrive.
    chat.hold();
    // The least recently used session of all, its question held at the service.
    std::string asking = open(t);
    // Both cases share one chat server, so the wait counts from here and not from zero.
    const std::size_t sent_before = chat.service.request_count();
    std::promise<HttpReply> asked;
    // The callback form returns while the question is still open; the other form would block here
    // until the release.
    t.handle(make("POST", asking, query), [&asked](HttpReply reply) { asked.set_value(std::move(reply)); });
    // Goes on once the question has reached the service, so the session is surely in use when the
    // first client opens.
    EXPECT_TRUE(chat.service.wait_for_requests(sent_before + 1, std::chrono::seconds(30)));

    std::string regular = open(t);
    for (std::size_t i = 0; i < kOneShot; ++i) {
      // Gives every client its own instant, so which session is least recently used is never a
      // tie.
      clock->steady += std::chrono::seconds(1);
      std::string one = open(t);
      EXPECT_EQ(one.size(), 32u) << k.max_sessions << ": client " << i << " was refused";
      EXPECT_EQ(request(t, "POST", one, call).status, 200);
      // Used again after every five clients, the regular session always has older one-shot
      // sessions behind it, even in a table of 16.
      if (i % 5 == 0) {
        EXPECT_EQ(request(t, "POST", regular, kList).status, 200) << k.max_sessions << ": " << i;
      }
      // Stops at the first failure, which would otherwise repeat for hundreds of clients.
      if (HasFailure()) break;
    }
    EXPECT_EQ(t.session_count(), k.open_at_end);

    // Comes after the last client, so the question stayed open through all 500 of them.
    chat.release();
    HttpReply answer = asked.get_future().get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find(R"("isError":false)"), std::string::npos) << answer.body;
    // The asking session was the oldest of all and sent nothing in between; its unfinished request
    // alone kept it open.
    EXPECT_EQ(request(t, "POST", asking, kList).status, 200) << k.max_sessions;
  }
}

// A batch of n pings with ids 0 to n - 1; for 0 it is the empty array "[]".
std::string pings(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) + R"(,"method":"ping"})";
  return out + "]";
}

TEST_F(TransportTest, BatchesOnlyWhereTheProtocolHasThemAndBounded) {
  Transport t(AppHandle{});
  struct Case {
    std::string version;
    std::size_t messages;
    int status;
  };
  // Only the 2025-03-26 sessions take batches, of 1 to 100 messages; the empty one is refused.
  // Under the later versions an array is refused even with a single message in it.
  const Case cases[] = {
      {"2025-03-26", 1, 200},   {"2025-03-26", 99, 200},  {"2025-03-26", 100, 200}, {"2025-03-26", 101, 400},
      {"2025-03-26", 10000, 400}, {"2025-03-26", 0, 400}, {"2025-06-18", 1, 400},   {"2025-11-25", 2, 400},
      {"2026-07-28", 2, 400},
  };
  for (const auto& k : cases) {
    std::string session = open(t, k.version);
    auto reply = request(t, "POST", session, pings(k.messages));
    EXPECT_EQ(reply.status, k.status) << k.version << " " << k.messages;
    if (k.status == 200) {
      auto answers = json::parse_strict(reply.body, json::DuplicateKeys::KeepLast);
      ASSERT_TRUE(answers);
      EXPECT_EQ(answers->size(), k.messages);
      // Answers keep the order of the requests, so the last one has id n - 1.
      EXPECT_EQ(answers->back().at("id"), k.messages - 1);
    }
    request(t, "DELETE", session, "");
  }
  std::string old = open(t, "2025-03-26");
  // A batch that is too long is refused as a whole: one error with a null id, and none of its
  // pings answered.
  EXPECT_EQ(request(t, "POST", old, pings(101)).body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a batch holds at most 100 messages"}})");
  std::string current = open(t, "2025-06-18");
  EXPECT_EQ(request(t, "POST", current, pings(2)).body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported under protocol version 2025-06-18"}})");
}

// A ping whose params hold `zeros` numbers: the message holds zeros + 6 values.
std::string ping_holding(std::size_t zeros) {
  // The six are the outer object, "2.0", 7, "ping", the params object and the array x. Keys are
  // not counted.
  std::string out = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":[)";
  for (std::size_t i = 0; i < zeros; ++i) out += i ? ",0" : "0";
  return out + "]}}";
}

// "[{},{},…]" costs far more memory parsed than as text: a body within the
// byte cap is still refused, unparsed, past the value cap, whether in one
// message or spread over a batch.
TEST_F(TransportTest, ARequestHoldsABoundedNumberOfValues) {
  Transport t(AppHandle{});
  std::string current = open(t, "2025-06-18");
  std::string old = open(t, "2025-03-26");
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a request holds at most 10000 JSON values"}})";
  struct Case {
    std::string session;
    std::string body;
    int status;
  };
  // With a bound of 10000 this is 9993 zeros, 6 values around them and 1 for the batch array:
  // exactly 10000. The batch below has one zero more and so 10001.
  std::string batch_at_bound = "[" + ping_holding(kMaxRequestValues - 6 - 1);  // the array counts
  std::string batch_above = "[" + ping_holding(kMaxRequestValues - 6);
  // For a single message the bound lies at 9994 zeros: 9994 + 6 = 10000 passes, 9995 + 6 = 10001
  // does not.
  const Case cases[] = {
      {current, ping_holding(kMaxRequestValues - 7), 200},
      {current, ping_holding(kMaxRequestValues - 6), 200},
      {current, ping_holding(kMaxRequestValues - 5), 400},
      {current, ping_holding(400'000), 400},
      {old, batch_at_bound + "]", 200},
      {old, batch_above + "]", 400},
  };
  for (const auto& k : cases) {
    // Makes sure that a refusal comes from the value cap: even 400,000 zeros take about 800 KB,
    // well under the byte cap.
    ASSERT_LT(k.body.size(), kMaxBodyBytes);
    auto reply = request(t, "POST", k.session, k.body);
    EXPECT_EQ(reply.status, k.status) << k.body.size();
    if (k.status == 400) {
      EXPECT_EQ(reply.body, refused);
    }
  }
  // The refusals above did not harm the session, which still answers.
  EXPECT_EQ(request(t, "POST", current, ping_holding(3)).body, R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

TEST_F(TransportTest, ABatchStopsRunningOnceItsAnswersFillTheReply) {
  TransportLimits limits;
  // The size is compared before a message runs, not after. The first answer brings 36 bytes, so
  // the second ping runs and takes the total to at least 72; the third is then not run and gets an
  // error under its own id. Answers already made are kept, so a reply can end up larger than the
  // limit.
  limits.max_batch_reply_bytes = 60;  // one ping's answer is 36 bytes
  Transport t(AppHandle{}, limits);
  std::string session = open(t, "2025-03-26");
  auto reply = request(t, "POST", session, pings(3));
  EXPECT_EQ(reply.body,
            R"([{"jsonrpc":"2.0","id":0,"result":{}},{"jsonrpc":"2.0","id":1,"result":{}},)"
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Reply too large: the batch's answers exceed 60 bytes; send this request again"}}])");
}

}  // namespace
}  // namespace sorvalen::mcp
