// The MCP core: JSON-RPC 2.0 messages in, JSON-RPC messages out, for one MCP
// session. No HTTP here; the transport hands it parsed messages.
//
// Methods served: `initialize` (through `initialize_response`, by whoever
// opens the session), `ping`, `tools/list`, `tools/call`. Every other request
// is answered with error -32601 whose message is the method name.
// Notifications and the client's own responses get no answer.
//
// Thread-safety: the functions are pure apart from the tools they call;
// several messages of one session may be handled at once.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "mcp/tools.h"

namespace sorvalen::mcp::protocol {

enum class MessageKind {
  Request,       // method and id
  Notification,  // method, no id
  Response,      // the client's answer to a server request: id and result or error
  Invalid,       // not a JSON-RPC 2.0 message
};

MessageKind classify(const json::Value& message);
bool is_initialize_request(const json::Value& message);

// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}
json::Ordered error_response(const json::Value& id, int code, std::string message);

// The answer to an `initialize` request, with the negotiated protocol version
// (the client's when supported, else our newest); `version` receives it.
json::Ordered initialize_response(const json::Value& request, std::string& version);

// Whether handling a message (or any message of a batch) calls a tool that
// waits for the service (McpTools::waits_for_service).
bool waits_for_service(const json::Value& message);

// The id of the request that a `notifications/cancelled` names (its
// `params.requestId`), or nothing for any other message.
std::optional<json::Value> cancelled_request(const json::Value& message);

// Handles one message of an open session: the response for a request (or an
// invalid message), nothing for notifications and responses.
std::optional<json::Ordered> handle_message(const McpTools& tools, const json::Value& message);

}  // namespace sorvalen::mcp::protocol
