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
//   - a request is read by `RequestReader` into a buffer of at most
//     `max_head_bytes`: the request head (request line and headers) above it
//     is answered 431, and so is a chunk line or a trailer of a chunked body
//     that does not end within it (as a head would); bodies above
//     kMaxBodyBytes get 413 (transport.h). After a refusal the connection
//     closes;
//   - head and body must arrive within `request_deadline` from accept (from
//     the end of the previous reply on a kept-alive connection), a reply
//     must be taken within `reply_deadline`; else the connection closes. Slow
//     senders hold no thread: sockets are read by one event loop, and only
//     whole requests go to the worker threads;
//   - at most `max_connections` connections are open, `max_connections_per_peer`
//     from one peer address; a connection beyond either bound closes one that
//     waits for its request (a busy one is never closed): first those that
//     never completed a request, the longest waiting first, then kept-alive
//     ones the same way; when none waits the listener stops accepting until
//     one closes. A connection whose call waits for the service (the
//     transport's long-call room, bounded there) does not count against its
//     peer's bound until it is answered: every agent comes from 127.0.0.1,
//     and calls held at a slow service must never keep a new client from the
//     recording tools, the listing or the search;
//   - while such a call waits, its connection is read: a client that closes
//     it is noticed, its connection closed and its call given up (dropped
//     if it has not started, so nothing is sent to the service for it);
//   - at most `max_held_bytes` of requests are held at once, read or being
//     read, waiting for a worker or running on one (heads, bodies, unparsed
//     bytes); when bytes that arrive go beyond, the connection holding the
//     most bytes of a request it is still reading (the longest stalled of
//     equals; possibly the one whose bytes arrived) is answered 503 with
//     Retry-After and closed, until the rest fits: a few connections hoarding
//     the budget never keep a small request out;
//   - at most `max_pending_requests` whole requests wait for or run on a worker;
//     beyond that the answer is 503 with Retry-After. Calls of tools that wait
//     for the service leave the workers once handed to the long-work lane
//     (transport.h), so only quick work ever waits for a worker.
// Deadlines are measured on the injectable clock (base::clock()).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "mcp/tools.h"
#include "mcp/transport.h"

namespace sorvalen::mcp {

struct ListenerLimits {
  std::size_t max_head_bytes = 64 * 1024;
  std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(10);
  std::chrono::steady_clock::duration reply_deadline = std::chrono::seconds(30);
  std::size_t max_connections = 256;
  std::size_t max_connections_per_peer = 128;
  std::size_t max_pending_requests = 64;
  std::size_t max_held_bytes = 16 * 1024 * 1024;
  std::size_t worker_threads = 16;
  TransportLimits transport;
};

// Reads the requests of one connection from its bytes, one after the other
// (bytes of the next request that came early stay for it), in bounded
// memory: unparsed bytes never exceed `max_head_bytes`, and a body never
// exceeds kMaxBodyBytes. The listener feeds it from the socket; tests and
// the fuzzer feed it directly. Not thread-safe: one connection's loop.
//
//   RequestReader r(limits.max_head_bytes);
//   for (;;) switch (r.step()) {
//     case Step::NeedMore: n = read(socket, r.space()); r.commit(n); break;
//     case Step::Head: decide from r.head(); r.read_body() or answer; break;
//     case Step::Done: answer r.take(); r.next(); break;
//     case Step::Refused: answer r.refusal(); close; }
class RequestReader {
 public:
  enum class Step {
    NeedMore,  // more bytes are needed: read into `space()`, then `commit`
    Head,      // the head is whole: `head()`; then `read_body()`, or answer without one
    Done,      // the body is whole as well: `take()`
    Refused,   // the request breaks a limit or HTTP: answer `refusal()` and close
  };
  // What the head tells beyond the transport's request.
  struct Head {
    HttpRequest request;  // without body
    unsigned version = 11;  // 10 or 11
    bool has_body = false;  // a length or a chunked body was announced
    bool keep_alive = true;
    bool expects_continue = false;  // "Expect: 100-continue"
  };

  explicit RequestReader(std::size_t max_head_bytes);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses what has arrived, as far as the current request goes.
  Step step();
  // Where the next bytes go; never empty while `step` says NeedMore.
  std::span<char> space();
  // Takes the first `n` bytes written into `space()`.
  void commit(std::size_t n);

  // After Head.
  const Head& head() const;
  // After Head: go on reading the body.
  void read_body();
  // After Done: the request with its body; the reader moves on to the next one.
  HttpRequest take();
  // After Refused.
  const HttpReply& refusal() const;
  // Starts the next request, keeping the bytes already received; after a Head
  // answered without its body, or to drop a refused request's bytes.
  void next();
  // Drops every byte held (the connection is refused or closing).
  void clear();

  // Bytes held: unparsed input, the head and the body so far.
  std::size_t held_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> m;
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
