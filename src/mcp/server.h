// The local MCP server task: binds 127.0.0.1 at the configured port, serves
// the MCP endpoint under `/mcp` and reports itself in `McpStatus`.
//
// Start-up's setup hook runs `serve` once on a thread of its own (when the
// `mcp` section's `enabled` is not the boolean false) and never waits for
// it. It returns only when binding or serving fails (the status then reads
// running false with the error) or when `stop` is requested (tests).
//
// The listener holds against a hostile local process, within `ListenerLimits`:
//   - a connection whose client socket belongs to another user id is closed
//     at once (the data folder is that user's alone);
//   - the request head (request line and headers) is capped before anything
//     reads it: above `max_head_bytes` the answer is 431 and the connection
//     closes; bodies above kMaxBodyBytes get 413 (transport.h);
//   - head and body must arrive within `request_deadline` from accept (from
//     the end of the previous reply on a kept-alive connection), a reply
//     must be taken within `reply_deadline`; else the connection closes. Slow
//     senders hold no thread: sockets are read by one event loop, and only
//     whole requests go to the worker threads;
//   - at most `max_connections` connections are open, `max_connections_per_peer`
//     from one peer address; a connection beyond either bound closes the one
//     that has waited longest for its request (a busy one is never closed), and
//     when none waits the listener stops accepting until one closes;
//   - at most `max_pending_requests` whole requests wait for or run on a worker;
//     beyond that the answer is 503 with Retry-After.
// Deadlines are measured on the injectable clock (base::clock()).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "mcp/tools.h"

namespace sorvalen::mcp {

struct ListenerLimits {
  std::size_t max_head_bytes = 64 * 1024;
  std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(10);
  std::chrono::steady_clock::duration reply_deadline = std::chrono::seconds(30);
  std::size_t max_connections = 256;
  std::size_t max_connections_per_peer = 128;
  std::size_t max_pending_requests = 64;
  std::size_t worker_threads = 16;
};

// Serves until a failure or until `stop` is requested. Status and log, in
// order: once bound, `running` true with the bound address in `url` (with
// port 0 the port the system chose), then "[mcp] ouvindo em http://…/mcp"; on
// failure, the log line "[mcp] {error with its causes}" first, then `running`
// false and `error` the outermost message. Before binding it raises the
// process's soft limit of open files to the hard limit, so that a flood of
// connections cannot starve the rest of the application of descriptors.
// Any thread; never throws.
void serve(AppHandle app, std::uint16_t port, std::stop_token stop = {}, ListenerLimits limits = {});

// The error of a failed bind: "não consegui abrir {address}: {system error}".
Error open_error(std::string_view address, std::string_view system_error);

}  // namespace sorvalen::mcp
