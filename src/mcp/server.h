// The local MCP server task: binds 127.0.0.1 at the configured port, serves
// the MCP endpoint under `/mcp` and reports itself in `McpStatus`.
//
// Start-up's setup hook runs `serve` once on a thread of its own (when the
// `mcp` section's `enabled` is not the boolean false) and never waits for
// it. It returns only when binding or serving fails (the status then reads
// running false with the error) or when `stop` is requested (tests).
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "mcp/tools.h"

namespace sorvalen::mcp {

// Serves until a failure or until `stop` is requested. Status and log, in
// order: once bound, `running` true with the bound address in `url` (with
// port 0 the port the system chose), then "[mcp] ouvindo em http://…/mcp"; on
// failure, the log line "[mcp] {error with its causes}" first, then `running`
// false and `error` the outermost message. Any thread; never throws.
void serve(AppHandle app, std::uint16_t port, std::stop_token stop = {});

// The error of a failed bind: "não consegui abrir {address}: {system error}".
Error open_error(std::string_view address, std::string_view system_error);

}  // namespace sorvalen::mcp
