// What the rest of the application knows about the local MCP server: whether
// it is enabled, whether it listens, its address and why it failed.
//
// Start-up creates one `McpStatusCell` from the configuration (the `mcp`
// section's `enabled` and `port`, read with `enabled_from_config` and
// `port_from_config`) before it starts `mcp::serve`. Afterwards only
// `mcp::serve` writes it (running, error and, when the system chose the port,
// the address); the tray and the `mcp_status` command read copies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sorvalen::mcp {

// The port when the configuration names none (or none that is usable).
inline constexpr std::uint16_t kDefaultPort = 47823;

struct McpStatus {
  bool enabled = true;               // false only when `mcp.enabled` is the boolean false
  bool running = false;              // true once the server listens
  std::string url;                   // "http://127.0.0.1:{port}/mcp"
  std::optional<std::string> error;  // the failure's outermost message

  // {"enabled", "running", "url", "error"} in that order (the `mcp_status` reply).
  [[nodiscard]] nlohmann::ordered_json to_value() const;

  friend bool operator==(const McpStatus&, const McpStatus&) = default;
};

// `mcp.enabled`: false only for the JSON boolean false; absent (nullptr),
// true or any other type (the text "false", the number 0) enables the server.
bool enabled_from_config(const nlohmann::json* value);

// `mcp.port`: the value when it is a JSON integer from 0 to 65535; anything
// else (absent, negative, fractional, too large, a text) gives kDefaultPort.
std::uint16_t port_from_config(const nlohmann::json* value);

// "http://127.0.0.1:{port}/mcp".
std::string endpoint_url(std::uint16_t port);

// The shared status behind its lock. Every method is thread-safe and holds
// the lock only for the copy or the update.
class McpStatusCell {
 public:
  // Not running, no error, url for the configured port.
  McpStatusCell(bool enabled, std::uint16_t port);

  [[nodiscard]] McpStatus snapshot() const;

  // The server listens at `url` (the bound port: with port 0 the system
  // picked it, and the address must name it).
  void set_running(std::string url);
  // The server could not start or stopped serving.
  void set_failed(std::string message);

  // Waits until the server is running or has failed, at most `timeout`;
  // returns the status as it then is. For callers that must know the bound
  // address (tests, tools that print it).
  McpStatus wait_settled(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  McpStatus m_status;
};

}  // namespace sorvalen::mcp
