// The MCP endpoint as an agent (or a hostile web page) reaches it: requests
// with any path, headers and body, inside a session opened by `initialize`
// or without one. The body goes through JSON-RPC into the tools, over a
// small library (tests/fuzz/fuzz_library.h).
//
// Input layout: byte 0 holds flags (method, whether the session id, Accept
// and content type are sent, whether the body opens the session), then up to
// three lines (path, Host, Origin) and the body.
#include <cstdlib>
#include <memory>

#include "base/json.h"
#include "fuzz_library.h"
#include "fuzz_support.h"
#include "mcp/status.h"
#include "mcp/transport.h"

using namespace sorvalen;
using namespace sorvalen::mcp;

namespace {

constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})";

std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

HttpRequest plain_post(std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.path = "/mcp";
  r.host = "127.0.0.1:47823";
  r.accept = "application/json, text/event-stream";
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::scratch_home();
  // One transport for the whole run, as in the app: sessions pile up to the
  // limit and then the oldest makes room.
  static Transport transport(AppHandle{std::make_shared<McpStatusCell>(true, 0)});
  if (size == 0) return 0;
  fuzz::reset_library();
  const std::uint8_t flags = data[0];
  std::string_view rest = fuzz::as_text(data + 1, size - 1);

  std::optional<std::string> session_id;
  if (flags & 0x01) {
    HttpReply opened = transport.handle(plain_post(kInit));
    for (const auto& [name, value] : opened.headers)
      if (name == "Mcp-Session-Id") session_id = value;
  }

  static constexpr const char* kMethods[] = {"POST", "POST", "GET", "DELETE"};
  HttpRequest request = plain_post("");
  request.method = kMethods[(flags >> 1) & 0x03];
  request.session_id = session_id;
  if (flags & 0x08) request.accept.reset();
  if (flags & 0x10) request.content_type = "text/plain";
  if (flags & 0x20) {
    request.path = std::string(take_line(rest));
    request.host = std::string(take_line(rest));
    const std::string_view origin = take_line(rest);
    if (!origin.empty()) request.origin = std::string(origin);
  }
  if (flags & 0x40) request.protocol_version = "2025-06-18";
  request.body = std::string(rest);

  if (transport.refuse(request)) return 0;
  HttpReply reply = transport.handle(request);
  // A GET stream is not waited on; ending it frees its slot.
  if (reply.stream) reply.stream->close();
  if (reply.status < 200 || reply.status > 599) std::abort();
  // Whatever the request, a JSON answer is one valid JSON text, alone or as
  // the data line of one server-sent event.
  std::string_view body = reply.body;
  if (reply.content_type == "text/event-stream" && body.starts_with("event: message\ndata: ")) {
    body.remove_prefix(std::string_view("event: message\ndata: ").size());
    if (!body.ends_with("\n\n")) std::abort();
    body.remove_suffix(2);
  } else if (reply.content_type != "application/json") {
    return 0;
  }
  if (!json::parse_strict(body)) std::abort();
  return 0;
}
