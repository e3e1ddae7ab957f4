/*
 * Turns the `mcp` configuration values into a starting status and keeps that status in a cell
 * shared between threads. Writers change it under the mutex and then notify. Readers get copies,
 * at once through `snapshot` or, through `wait_settled`, once the server runs or has failed.
 */
#include "mcp/status.h"

#include <limits>

namespace sorvalen::mcp {

nlohmann::ordered_json McpStatus::to_value() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = enabled;
  out["running"] = running;
  out["url"] = url;
  out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return out;
}

bool enabled_from_config(const nlohmann::json* value) {
  return !(value != nullptr && value->is_boolean() && !value->get<bool>());
}

std::uint16_t port_from_config(const nlohmann::json* value) {
  if (value == nullptr) return kDefaultPort;
  // The unsigned test comes first because nlohmann's is_number_integer also holds for unsigned
  // numbers. 8080 is returned, 70000 exceeds 65535 and ends at the default, and -1 goes to the
  // signed branch and fails its range test.
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(v);
  } else if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(v);
  }
  return kDefaultPort;
}

std::string endpoint_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/mcp";
}

McpStatusCell::McpStatusCell(bool enabled, std::uint16_t port) {
  m_status.enabled = enabled;
  m_status.url = endpoint_url(port);
}

McpStatus McpStatusCell::snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_status;
}

void McpStatusCell::set_running(std::string url) {
  {
    std::lock_guard lock(m_mutex);
    m_status.running = true;
    m_status.error.reset();
    m_status.url = std::move(url);
  }
  m_changed.notify_all();
}

void McpStatusCell::set_failed(std::string message) {
  {
    std::lock_guard lock(m_mutex);
    m_status.running = false;
    // The address is left as it was, so a failed status still names one.
    m_status.error = std::move(message);
  }
  m_changed.notify_all();
}

McpStatus McpStatusCell::wait_settled(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // An outcome already recorded returns without waiting; after a timeout the copy shows neither
  // running nor an error.
  m_changed.wait_for(lock, timeout, [&] { return m_status.running || m_status.error.has_value(); });
  return m_status;
}

}  // namespace sorvalen::mcp
