// A client of the in-process MCP server on a raw loopback socket, for tests
// that send what a client library would not, or hold many connections open.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace sorvalen::mcp {

// A raw client socket; closed when it goes.
class RawClient {
 public:
  // Connects from `from` (any 127.x.y.z) to the server's port.
  RawClient(int port, const char* from = "127.0.0.1") {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    (void)::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return m_connected; }
  int fd() const { return m_fd; }
  // Sends everything it can; false once the server has closed.
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The reply's status line, or "" when the server closed without one. Waits
  // at most `timeout` so that a wrong server fails the test instead of hanging.
  std::string status_line(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::string text;
    char buf[4096];
    while (text.find("\r\n") == std::string::npos) {
      if (!readable(timeout)) return "time-out";
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find("\r\n"));
  }
  // The reply's head up to its blank line, or what came before the server
  // closed or `timeout` passed.
  std::string head(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::string text;
    char buf[1];
    while (!text.ends_with("\r\n\r\n") && readable(timeout) && ::recv(m_fd, buf, 1, 0) == 1) text += buf[0];
    return text;
  }
  // A whole reply (head and its Content-Length body): the status line, or ""
  // when the server closed without one, "time-out" when nothing came.
  std::string reply(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const std::string text = whole_reply(timeout);
    return text.substr(0, text.find("\r\n"));
  }
  // The same reply whole, head and body.
  std::string whole_reply(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::string text;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = text.find("\r\n\r\n")) == std::string::npos) {
      if (!readable(timeout)) return "time-out";
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return text.substr(0, text.find("\r\n"));
      text.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    if (auto at = text.find("Content-Length: "); at != std::string::npos && at < head_end)
      length = std::stoul(text.substr(at + 16));
    while (text.size() < head_end + 4 + length) {
      if (!readable(timeout)) return "time-out";
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Leaves as a client that closes its connection does, but keeps reading:
  // the server's close shows that it noticed.
  void leave() { ::shutdown(m_fd, SHUT_WR); }
  // Whether anything (bytes or the close) can be read right now.
  bool answered_now() { return readable(std::chrono::seconds(0)); }
  // Whether the server closed the connection within `timeout`.
  bool closed_within(std::chrono::seconds timeout) {
    char buf[4096];
    while (readable(timeout)) {
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool readable(std::chrono::seconds timeout) {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count())) > 0;
  }

  int m_fd = -1;
  bool m_connected = false;
};

inline std::string head_start(int port) { return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// A whole POST of `body`, in the session `session` when one is given.
inline std::string post_of(int port, const std::string& body, const std::string& session = {}) {
  return head_start(port) + "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n" +
         (session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A header's value in a reply's head, or "".
inline std::string header_of(const std::string& reply, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = reply.find(key);
  if (at == std::string::npos || at > reply.find("\r\n\r\n")) return "";
  const std::size_t start = at + key.size();
  return reply.substr(start, reply.find("\r\n", start) - start);
}

// The bytes that the in-process server has not read yet of a client's
// connection (its end found among this process's descriptors); -1 when the
// server holds no such connection.
inline int unread_by_server(const RawClient& client, int port) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  int unread = -1;
  DIR* fds = ::opendir("/proc/self/fd");
  while (dirent* entry = fds ? ::readdir(fds) : nullptr) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in local{}, remote{};
    socklen_t a = sizeof local, b = sizeof remote;
    if (fd == client.fd() || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &b) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port || remote.sin_port != mine.sin_port || remote.sin_addr.s_addr != mine.sin_addr.s_addr)
      continue;
    if (::ioctl(fd, FIONREAD, &unread) != 0) unread = -1;
  }
  if (fds) ::closedir(fds);
  return unread;
}

// Waits until the server has read everything `client` sent.
inline bool read_by_server(const RawClient& client, int port) {
  for (int i = 0; i < 30'000; ++i) {
    if (unread_by_server(client, port) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The position in `connections` of the first one with something to read
// (a reply, or its close), waiting at most `limit`; -1 when none has.
inline int first_answered(const std::vector<RawClient*>& connections, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::vector<pollfd> fds;
  for (const RawClient* c : connections) fds.push_back({c->fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), static_cast<int>(limit.count())) <= 0) return -1;
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents != 0) return static_cast<int>(i);
  return -1;
}

// A call of the question tool, asking "pergunta {n}" under the request id n.
inline std::string question(int n, const std::string& meeting) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(n) +
         R"(,"method":"tools/call","params":{"name":"query_meetings","arguments":{"query":"pergunta )" +
         std::to_string(n) + R"(","meeting_ids":[")" + meeting + R"("]}}})";
}

}  // namespace sorvalen::mcp
