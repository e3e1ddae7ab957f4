#include "mcp/transport.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "base/diag.h"
#include "mcp/server.h"
#include "support/temp_home.h"

namespace sorvalen::mcp {
namespace {

constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr const char* kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// The server running in-process on a port the system chose.
class LiveServer : public testing::HomeTest {
 protected:
  void SetUp() override {
    diag::set_sink([this](std::string_view line) {
      {
        std::lock_guard lock(m_log_mutex);
        m_log.emplace_back(line);
      }
      m_logged.notify_all();
    });
    status = std::make_shared<McpStatusCell>(true, 0);
    m_server = std::jthread([s = status](std::stop_token stop) { serve(AppHandle{s}, 0, stop); });
    auto settled = status->wait_settled(std::chrono::seconds(30));
    ASSERT_TRUE(settled.running) << settled.error.value_or("time-out");
    port = std::stoi(settled.url.substr(std::string("http://127.0.0.1:").size()));
  }
  void TearDown() override {
    m_server = {};  // stop and join
    diag::set_sink({});
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers headers(std::string host = {}) {
    return {{"Host", host.empty() ? "127.0.0.1:" + std::to_string(port) : host},
            {"Accept", "application/json, text/event-stream"}};
  }
  // Opens a session; returns its id.
  std::string initialize() {
    auto res = client().Post("/mcp", headers(), kInit, "application/json");
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->get_header_value("Mcp-Session-Id") : "";
  }
  // The log once it holds at least `lines` lines (the server writes its
  // line just after it reports itself running).
  std::vector<std::string> log(std::size_t lines = 0) {
    std::unique_lock lock(m_log_mutex);
    m_logged.wait_for(lock, std::chrono::seconds(60), [&] { return m_log.size() >= lines; });
    return m_log;
  }

  std::shared_ptr<McpStatusCell> status;
  int port = 0;

 private:
  std::mutex m_log_mutex;
  std::condition_variable m_logged;
  std::vector<std::string> m_log;
  std::jthread m_server;
};

// Sends raw bytes and returns the status line (for requests a client library
// would not send, such as one without a Host header).
std::string raw_status_line(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  (void)::write(fd, request.data(), request.size());
  char buf[512] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return text.substr(0, text.find("\r\n"));
}

TEST_F(LiveServer, ReportsTheBoundPort) {
  EXPECT_NE(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  EXPECT_EQ(status->snapshot().url, url);
  EXPECT_EQ(log(1), std::vector<std::string>{"[mcp] ouvindo em " + url});
}

TEST_F(LiveServer, HostOriginPathAndMethodTable) {
  const std::string p = std::to_string(port);
  struct Case {
    std::string method, path, host, origin;
    int status;
  };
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
    if (c.status == 403 && c.origin.empty()) {
      EXPECT_EQ(res->body, "Forbidden: Host header is not allowed");
    }
    if (c.status == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), "GET, POST, DELETE");
    }
  }
  EXPECT_EQ(raw_status_line(port, "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"), "HTTP/1.1 403 Forbidden");
}

TEST_F(LiveServer, BodyLimit) {
  std::string big(kMaxBodyBytes + 1, ' ');
  auto res = client().Post("/mcp", headers(), big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "Payload Too Large: request body exceeds 4194304 bytes");
  // At the limit the body is read (and found not to be JSON).
  std::string at_limit(kMaxBodyBytes, ' ');
  res = client().Post("/mcp", headers(), at_limit, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(LiveServer, SessionLifecycle) {
  auto cli = client();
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

  res = cli.Post("/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);

  auto bad_version = h;
  bad_version.erase("MCP-Protocol-Version");
  bad_version.emplace("MCP-Protocol-Version", "1999-01-01");
  res = cli.Post("/mcp", bad_version, kList, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);

  // A batch: the requests' answers, in order, as an array.
  res = cli.Post("/mcp", h,
                 R"([{"jsonrpc":"2.0","id":"p","method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"}])",
                 "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"([{"jsonrpc":"2.0","id":"p","result":{}}])");

  // A second agent gets a session of its own; ending one leaves the other.
  std::string other = initialize();
  EXPECT_NE(other, id);
  res = cli.Delete("/mcp", h);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = cli.Post("/mcp", h, kList, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);  // deleted
  auto h2 = headers();
  h2.emplace("Mcp-Session-Id", other);
  res = cli.Post("/mcp", h2, kList, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(LiveServer, EventStreamAnswersAndGetStream) {
  std::string id = initialize();
  httplib::Headers h = {{"Host", "localhost"}, {"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}};
  auto res = client().Post("/mcp", h, R"({"jsonrpc":"2.0","id":4,"method":"ping"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n\n");

  // A GET stream stays open until the session ends.
  std::atomic<bool> opened{false};
  int stream_status = 0;
  std::thread reader([&] {
    auto cli = client();
    auto r = cli.Get("/mcp", h, [&](const httplib::Response& response) {
      stream_status = response.status;
      opened = true;
      return true;
    }, [](const char*, size_t) { return true; });
  });
  while (!opened) std::this_thread::yield();
  EXPECT_EQ(stream_status, 200);
  auto second = client().Get("/mcp", h);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  auto del = client().Delete("/mcp", h);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  reader.join();  // returns because deleting the session ended the stream
}

TEST_F(LiveServer, BindFailureIsReported) {
  log(1);  // the running server's line first
  auto other = std::make_shared<McpStatusCell>(true, static_cast<std::uint16_t>(port));
  serve(AppHandle{other}, static_cast<std::uint16_t>(port));  // returns: the port is taken
  auto s = other->snapshot();
  EXPECT_FALSE(s.running);
  std::string expected = "não consegui abrir 127.0.0.1:" + std::to_string(port) + ": ";
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->substr(0, expected.size()), expected);
  EXPECT_NE(s.error->find("in use"), std::string::npos) << *s.error;
  EXPECT_EQ(s.url, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  auto lines = log(2);
  EXPECT_EQ(lines.back(), "[mcp] " + *s.error);
}

// Session limits, on an injected clock (no sockets).
class ManualClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return steady; }
  std::chrono::steady_clock::time_point steady{};
};

TEST(McpTransport, IdleSessionsExpireAndTheOldestMakesRoom) {
  auto clock = std::make_shared<ManualClock>();
  base::set_clock(clock);
  TransportLimits limits;
  limits.max_sessions = 2;
  limits.idle_expiry = std::chrono::minutes(30);
  Transport t(AppHandle{}, limits);
  auto request = [&](const std::string& method, std::optional<std::string> session, std::string body) {
    HttpRequest r;
    r.method = method;
    r.path = "/mcp";
    r.host = "localhost";
    r.session_id = std::move(session);
    r.body = std::move(body);
    return t.handle(r);
  };
  auto open = [&] { return request("POST", std::nullopt, kInit).headers.at(0).second; };

  std::string a = open();
  clock->steady += std::chrono::minutes(10);
  std::string b = open();
  clock->steady += std::chrono::minutes(10);
  EXPECT_EQ(request("POST", a, kList).status, 200);  // a is now the more recent
  std::string c = open();                             // full: b, the least recently used, ends
  EXPECT_EQ(request("POST", b, kList).status, 404);
  EXPECT_EQ(request("POST", a, kList).status, 200);
  clock->steady += std::chrono::minutes(30);
  EXPECT_EQ(request("POST", a, kList).status, 404);  // idle too long
  EXPECT_EQ(request("POST", c, kList).status, 404);
  EXPECT_EQ(t.session_count(), 0u);
  base::set_clock(nullptr);
}

}  // namespace
}  // namespace sorvalen::mcp
