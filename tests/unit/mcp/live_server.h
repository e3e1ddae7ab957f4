// The MCP server running in-process on a port the system chose, for tests
// that talk to it over real loopback sockets.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/diag.h"
#include "fake_service/fake_service.h"
#include "mcp/server.h"
#include "mcp/status.h"
#include "support/temp_home.h"

namespace sorvalen::mcp {

inline constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
inline constexpr const char* kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// The server running in-process on a port the system chose.
class LiveServer : public testing::HomeTest {
 protected:
  // The listener's limits; a test fixture may narrow them.
  virtual ListenerLimits limits() const { return {}; }

  void SetUp() override {
    diag::set_sink([this](std::string_view line) {
      {
        std::lock_guard lock(m_log_mutex);
        m_log.emplace_back(line);
      }
      m_logged.notify_all();
    });
    status = std::make_shared<McpStatusCell>(true, 0);
    app.status = status;
    m_server = std::jthread([a = app, l = limits()](std::stop_token stop) { serve(a, 0, stop, l); });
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
  // Calls a tool in a session; the reply's JSON-RPC message, or null when the
  // call was not answered 200 within the client's read time-out.
  nlohmann::json call_tool(const std::string& session, const std::string& tool, const std::string& arguments = "{}") {
    auto h = headers();
    h.emplace("Mcp-Session-Id", session);
    auto res = client().Post("/mcp", h,
                             R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + tool +
                                 R"(","arguments":)" + arguments + "}}",
                             "application/json");
    if (!res || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }
  // The log once it holds at least `lines` lines (the server writes its
  // line just after it reports itself running).
  std::vector<std::string> log(std::size_t lines = 0) {
    std::unique_lock lock(m_log_mutex);
    m_logged.wait_for(lock, std::chrono::seconds(60), [&] { return m_log.size() >= lines; });
    return m_log;
  }

  // What the tools reach; a fixture may fill it before LiveServer::SetUp.
  AppHandle app;
  std::shared_ptr<McpStatusCell> status;
  int port = 0;

 private:
  std::mutex m_log_mutex;
  std::condition_variable m_logged;
  std::vector<std::string> m_log;
  std::jthread m_server;
};

// The fake service, with every chat answer held until `release`: calls of
// tools that wait for the service stay in flight meanwhile. The service's
// address is in SORVALEN_SERVICE_URL while it lives.
class HeldChat {
 public:
  HeldChat() {
    ::setenv("SORVALEN_SERVICE_URL", service.url().c_str(), 1);
    testing::ScriptedAnswer held = testing::ScriptedAnswer::chat("TITULO: Orçamento\n\n## Orçamento");
    held.on_request = [this](const testing::LoggedRequest&, testing::ScriptedAnswer&) {
      std::unique_lock lock(m_mutex);
      m_released.wait(lock, [this] { return !m_held; });
    };
    service.set_default(held);
  }
  ~HeldChat() {
    release();
    ::unsetenv("SORVALEN_SERVICE_URL");
  }
  void release() {
    {
      std::lock_guard lock(m_mutex);
      m_held = false;
    }
    m_released.notify_all();
  }
  void hold() {
    std::lock_guard lock(m_mutex);
    m_held = true;
  }

  testing::FakeService service;

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_held = true;
};

// Sends raw bytes and returns the status line (for requests a client library
// would not send, such as one without a Host header).
inline std::string raw_status_line(int port, const std::string& request) {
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

}  // namespace sorvalen::mcp
