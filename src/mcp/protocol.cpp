/*
 * Turns one parsed JSON-RPC message into its response, or into nothing when none is due.
 * Everything rests on classify: the other functions call it first and only then read `method` or
 * `id` with `at`, which needs the key to exist. Opening a session goes through
 * initialize_response, while handle_message serves a session already open and refuses a second
 * `initialize`. Nothing is kept between calls.
 */
#include "mcp/protocol.h"

#include <algorithm>

namespace sorvalen::mcp::protocol {
namespace {

using json::Ordered;
using json::Value;

// Used both for malformed messages and for an `initialize` sent to an open session.
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Null, fractional and structured ids are refused, so 7 and "a" pass but 1.5 does not.
bool valid_id(const Value& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

Ordered result_response(const Value& id, Ordered result) {
  Ordered out = Ordered::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

Ordered call_tool(const McpTools& tools, const Value& id, const Value& params) {
  if (!params.is_object()) return error_response(id, kInvalidParams, "tools/call needs an object of parameters");
  auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    return error_response(id, kInvalidParams, "tools/call needs a string `name`");
  auto args = params.find("arguments");
  // An explicit null means the same as no arguments. The pointer looks into `params`, which must
  // stay alive during the call.
  const Value* arguments = (args == params.end() || args->is_null()) ? nullptr : &*args;
  auto outcome = tools.call(name->get_ref<const std::string&>(), arguments);
  // A failed outcome becomes a JSON-RPC error with the tool's own code.
  if (!outcome) return error_response(id, outcome.error().code, std::move(outcome.error().message));
  return result_response(id, outcome->to_value());
}

}  // namespace

MessageKind classify(const Value& m) {
  if (!m.is_object()) return MessageKind::Invalid;
  auto version = m.find("jsonrpc");
  if (version == m.end() || *version != "2.0") return MessageKind::Invalid;
  auto method = m.find("method");
  auto id = m.find("id");
  if (method != m.end()) {
    if (!method->is_string()) return MessageKind::Invalid;
    if (id == m.end()) return MessageKind::Notification;
    // A bad id makes the message invalid, not a notification: with "id": null the sender still
    // gets an error back.
    return valid_id(*id) ? MessageKind::Request : MessageKind::Invalid;
  }
  // The id's type is not checked here, so a response with a null id still counts as one and stays
  // unanswered.
  if (id != m.end() && (m.contains("result") || m.contains("error"))) return MessageKind::Response;
  return MessageKind::Invalid;
}

bool is_initialize_request(const Value& m) {
  // The order matters: once classify says Request, `method` is known to exist and be a string.
  return classify(m) == MessageKind::Request && m.at("method") == "initialize";
}

bool waits_for_service(const Value& message) {
  auto calls_long_tool = [](const Value& m) {
    if (classify(m) != MessageKind::Request || m.at("method") != "tools/call") return false;
    auto params = m.find("params");
    if (params == m.end() || !params->is_object()) return false;
    auto name = params->find("name");
    return name != params->end() && name->is_string() &&
           McpTools::waits_for_service(name->get_ref<const std::string&>());
  };
  if (!message.is_array()) return calls_long_tool(message);
  // One such call makes the whole batch count as waiting; an empty batch does not.
  return std::any_of(message.begin(), message.end(), calls_long_tool);
}

// Takes single messages only: a batch is an array, which classify calls invalid, so it gives
// nothing.
std::optional<Value> cancelled_request(const Value& message) {
  if (classify(message) != MessageKind::Notification || message.at("method") != "notifications/cancelled")
    return std::nullopt;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return std::nullopt;
  auto id = params->find("requestId");
  if (id == params->end() || !valid_id(*id)) return std::nullopt;
  return *id;
}

json::Ordered error_response(const Value& id, int code, std::string message) {
  Ordered error = Ordered::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Ordered out = Ordered::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

json::Ordered initialize_response(const Value& request, std::string& version) {
  std::string requested;
  if (auto params = request.find("params"); params != request.end() && params->is_object()) {
    // A missing or non-string version is no error; negotiation then receives an empty string.
    if (auto v = params->find("protocolVersion"); v != params->end() && v->is_string()) requested = *v;
  }
  version = std::string(negotiate_protocol_version(requested));
  // `request` must already be known to be a request, because `at` throws when the id is absent.
  return result_response(request.at("id"), McpTools::server_info(version));
}

std::optional<json::Ordered> handle_message(const McpTools& tools, const Value& message) {
  switch (classify(message)) {
    case MessageKind::Notification:
    case MessageKind::Response: return std::nullopt;
    case MessageKind::Invalid: {
      Value id = nullptr;
      // The id is echoed when usable, so {"id": 7, "method": "ping"} without `jsonrpc` gets -32600
      // with id 7. Otherwise, as for an array, the id is null.
      if (message.is_object() && message.contains("id") && valid_id(message.at("id"))) id = message.at("id");
      return error_response(id, kInvalidRequest, "Invalid Request");
    }
    case MessageKind::Request: break;
  }
  const Value& id = message.at("id");
  const std::string& method = message.at("method").get_ref<const std::string&>();
  // Static so that the reference below stays valid. With `params` left out, tools/call therefore
  // complains about the missing `name`, not about the parameters' type.
  static const Value no_params = Value::object();
  auto p = message.find("params");
  const Value& params = p == message.end() ? no_params : *p;

  if (method == "initialize") return error_response(id, kInvalidRequest, "Invalid Request: Server already initialized");
  if (method == "ping") return result_response(id, Ordered::object());
  if (method == "tools/list") return result_response(id, McpTools::list_tools());
  if (method == "tools/call") return call_tool(tools, id, params);
  // The message is the bare method name: "foo/bar" gives -32601 with the text "foo/bar".
  return error_response(id, kMethodNotFound, method);
}

}  // namespace sorvalen::mcp::protocol
