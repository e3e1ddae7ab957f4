// The MCP handler of one session: the server's identity and instructions, the
// registry of the 20 tools (description, input schema, hints) and the routing
// of a `tools/call` to its tool.
//
// The contract of a call:
//   - an unregistered name, or arguments that do not decode into the tool's
//     parameter record, is a JSON-RPC error (code -32602);
//   - otherwise the tool runs and ends with a success text (pretty JSON) or an
//     error text; both come back as a tool result with one text content,
//     `isError` telling them apart. Nothing a tool does, not even an
//     exception, escapes as anything else.
//
// Thread-safety: `McpTools` is immutable after construction; `call` may run
// on several threads at once (for one session or several).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mcp/status.h"
#include "recording/session_manager.h"
#include "store/config.h"

namespace sorvalen::mcp {

// What the tools reach of the application: the shared state that start-up
// owns. Copied into every session's handler.
struct AppHandle {
  AppHandle() = default;
  AppHandle(std::shared_ptr<McpStatusCell> status_cell) : status(std::move(status_cell)) {}  // NOLINT: implicit

  std::shared_ptr<McpStatusCell> status;
  // The recording tools need these; without them they answer that recording
  // is not available (a server started on its own, tests).
  std::shared_ptr<recording::SessionManager> sessions;
  std::shared_ptr<const config::Config> config;
  std::function<void()> wake_sync;  // after a successful retranscription or summary
};

// The MCP protocol revisions this server speaks, oldest first; the last is
// the one it prefers.
inline constexpr std::string_view kProtocolVersions[] = {"2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
bool is_supported_protocol_version(std::string_view version);
// The client's version when supported, else our newest.
std::string_view negotiate_protocol_version(std::string_view requested);

// One tool's outcome as the agent sees it.
struct ToolResult {
  std::string text;
  bool is_error = false;

  // {"content": [{"type": "text", "text": …}], "isError": …}
  [[nodiscard]] json::Ordered to_value() const;
};

// A JSON-RPC error answered instead of a tool result.
struct CallError {
  int code = -32602;
  std::string message;
};

class McpTools {
 public:
  explicit McpTools(AppHandle app);

  // The `initialize` result for the negotiated protocol version.
  [[nodiscard]] static json::Ordered server_info(std::string_view protocol_version);
  // The `tools/list` result: every tool, one page, sorted by name.
  [[nodiscard]] static json::Ordered list_tools();

  // Whether a tool waits for the service, from seconds to minutes
  // (`generate_summary`, `query_meetings`): its calls run on the long-work
  // lane instead of a listener thread.
  [[nodiscard]] static bool waits_for_service(std::string_view name);

  // Routes one `tools/call`; `arguments` is nullptr when the call has none.
  [[nodiscard]] tl::expected<ToolResult, CallError> call(std::string_view name,
                                                         const json::Value* arguments) const;

  [[nodiscard]] const AppHandle& app() const { return m_app; }

 private:
  AppHandle m_app;
};

namespace tools {

// A tool's JSON result as its success text: two-space indentation, object
// keys in ascending byte order (generic values keep their keys sorted).
std::string to_pretty_json(const json::Value& value);

}  // namespace tools
}  // namespace sorvalen::mcp
