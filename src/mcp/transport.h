// The streamable-HTTP transport of the MCP endpoint, in stateful mode, without
// sockets: the listener (server.cpp) turns each HTTP request into an
// `HttpRequest`, calls `Transport::handle` and writes the `HttpReply` back.
//
// Routing and checks, in this order:
//   - only `/mcp`, `/mcp/` and paths below `/mcp/` are served (else 404);
//   - the Host header must name localhost, 127.0.0.1 or ::1 (any port), and an
//     Origin header, when present, must be a loopback origin (else 403): a web
//     page cannot reach the endpoint through DNS rebinding;
//   - methods POST (client messages), GET (the session's event stream) and
//     DELETE (end of a session); others 405 with Allow "GET, POST, DELETE";
//   - bodies above kMaxBodyBytes are refused with 413 by the listener, with
//     `payload_too_large()`; a body holding more than kMaxRequestValues JSON
//     values gets 400, its parse stopped there.
// Sessions: an `initialize` POST without `Mcp-Session-Id` opens one and the
// reply names it; later requests carry it (missing: 400, unknown or ended:
// 404). Sessions live in memory, at most `max_sessions` at once, and end
// after `idle_expiry` without a request. Many clients never end theirs (one-shot
// command-line agents, killed clients), so when all are taken, opening one more
// closes the least recently used session that has no request running and no
// open event stream, whatever its age; only when every session is busy is the
// `initialize` refused with 503 (Retry-After 1). A session in regular use is
// the more recently used, so a burst of new clients never takes it away.
// Lanes: a call of a tool that waits for the service (McpTools::waits_for_service)
// runs on the agents' pool (tasks::agent_calls) and is answered from there when
// done; everything else is answered on the calling thread. So the listener's
// threads only ever wait for quick work, however many summaries and questions
// are running, and the user's own summaries and retranscriptions, which run
// on pools of their own, never wait behind them. Such calls have a room of
// their own: at most `long_call_workers` run at once and at most
// `max_long_calls` are admitted (running, or waiting for a place in arrival
// order); one more is answered 503 with Retry-After and a JSON-RPC error, and
// nothing else is refused for them. The listener hears of each admitted call
// before it may start (`OnLong`) and gives it up when its client leaves
// (`LongCall::abandon`): a call still waiting is dropped and never reaches
// the service. So is one that its client cancels (`notifications/cancelled`
// naming its request id, in its session) while it waits: it is answered 202
// with no body, as a cancelled request gets no response. A running call runs
// to its end either way.
// Batches (a JSON array of messages): only under protocol versions that have
// them (before 2025-06-18; later sessions get 400), at most kMaxBatchMessages
// messages (else 400, nothing run), and the answers at most
// `max_batch_reply_bytes` in all: once past it, the requests not yet run are
// answered with an error instead of running.
// Event streams (GET) are bounded too: one per session, at most `max_streams`
// in all, each for at most `stream_lifetime`, so that idle streams never hold
// every worker thread of the listener.
//
// Thread-safety: every method may be called from any thread at once; the
// answers of long tools come from the long-work lane's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/tasks.h"
#include "mcp/tools.h"

namespace sorvalen::mcp {

inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxBatchMessages = 100;
// Every value of a request's JSON counts (arrays, objects and their members):
// the body's byte cap alone bounds memory poorly, "[{},{},…]" costs about 25
// times its size once parsed. A full batch of tool calls holds a few thousand.
inline constexpr std::size_t kMaxRequestValues = 10'000;

struct TransportLimits {
  // A session costs a few hundred bytes.
  std::size_t max_sessions = 4096;
  std::chrono::steady_clock::duration idle_expiry = std::chrono::hours(1);
  std::size_t max_batch_reply_bytes = 8 * 1024 * 1024;
  std::size_t max_streams = 4;
  std::chrono::steady_clock::duration stream_lifetime = std::chrono::minutes(10);
  std::chrono::steady_clock::duration keepalive_interval = std::chrono::seconds(15);
  std::size_t max_long_calls = 128;
  // At most tasks::kAgentCallThreads, the threads they run on.
  std::size_t long_call_workers = tasks::kAgentCallThreads;
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> accept;
  std::optional<std::string> content_type;
  std::optional<std::string> session_id;        // Mcp-Session-Id
  std::optional<std::string> protocol_version;  // MCP-Protocol-Version
  std::string body;
};

// One open GET event stream. The listener calls `next` until it returns
// nothing, writing each returned chunk.
class EventStream {
 public:
  // Waits for the next chunk: a keep-alive comment after each quiet interval,
  // or nothing once the stream must end (session ended, lifetime over,
  // transport shut down). Blocks the calling listener thread meanwhile.
  std::optional<std::string> next();
  // Ends the stream; a waiting `next` returns at once.
  void close();
  // Not closed and within its lifetime.
  bool is_open();

  EventStream(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::duration keepalive)
      : m_deadline(deadline), m_keepalive(keepalive) {}

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_closed = false;
  std::chrono::steady_clock::time_point m_deadline;
  std::chrono::steady_clock::duration m_keepalive;
};

struct HttpReply {
  int status = 200;
  std::string content_type;  // empty: no body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<EventStream> stream;  // set for a GET that opened the session's stream

  // A plain-text reply ("text/plain; charset=utf-8").
  static HttpReply text(int status, std::string body);
};

// A call admitted to the long-work lane. Thread-safe; it holds what it needs,
// so it may outlive the transport.
class LongCall {
 public:
  struct Lane;
  LongCall(std::shared_ptr<Lane> lane, std::function<std::optional<HttpReply>()> run,
           std::function<void(HttpReply)> answer);
  // The client has left (any thread). A call still waiting for its place is
  // dropped: it never runs, leaves the room at once and is answered (with a
  // reply nobody reads). A running call runs to its end.
  void abandon();

 private:
  friend class Transport;
  enum class State { Waiting, Running, Done };
  // Runs on the agents' pool, then hands the place to the next waiting call.
  static void run_from(std::shared_ptr<LongCall> call);
  // Drops the call if it still waits, answering `reply`.
  void drop(HttpReply reply);

  std::shared_ptr<Lane> m_lane;
  State m_state = State::Waiting;  // under the lane's lock
  std::function<std::optional<HttpReply>()> m_run;
  std::function<void(HttpReply)> m_answer;
};

class Transport {
 public:
  explicit Transport(AppHandle app, TransportLimits limits = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  using Answer = std::function<void(HttpReply)>;
  // Told on the calling thread that the request was admitted to the long-work
  // lane, before the call may start or be answered, and before any later call
  // is admitted or refused. It runs under the lane's lock: it must only note
  // the call (never abandon it there).
  using OnLong = std::function<void(std::shared_ptr<LongCall>)>;
  // Handles one request and calls `answer` exactly once with the reply: on the
  // calling thread, or, for a call of a tool that waits for the service, on
  // the long-work lane once the tool is done (also after `shutdown`, and
  // after the transport is gone: the call holds what it needs), or where it
  // is abandoned. Never throws: a failure is answered 500.
  void handle(const HttpRequest& request, Answer answer, const OnLong& on_long = {});
  // The same, waiting for the reply.
  HttpReply handle(const HttpRequest& request);
  // The refusal of a request by its path, headers and method alone (what can
  // be decided before its body is read), or nothing when it may go on.
  std::optional<HttpReply> refuse(const HttpRequest& request) const;

  // The 413 reply for a body above kMaxBodyBytes.
  static HttpReply payload_too_large();
  // Whether a path belongs to the endpoint (`/mcp`, `/mcp/`, `/mcp/...`).
  static bool is_endpoint_path(std::string_view path);

  // Ends every session and stream, and drops the long calls still waiting
  // for a place (the listener is stopping).
  void shutdown();
  // Open sessions (those idle too long are ended first).
  std::size_t session_count();

 private:
  struct Session;
  class Use;
  // The reply, or nothing when the call went to the long-work lane with `answer`.
  std::optional<HttpReply> post(const HttpRequest& request, Answer& answer, const OnLong& on_long);
  HttpReply get(const HttpRequest& request);
  HttpReply remove(const HttpRequest& request);
  // The request's session, marked in use until the returned value goes, or
  // nothing with the 400/404 reply.
  std::shared_ptr<Use> find_session(const HttpRequest& request, HttpReply& refusal);
  HttpReply open_session(const json::Value& request, bool sse);
  // Drops the session's waiting calls that `message` (or a message of its
  // batch) cancels.
  void cancel_waiting(Session& session, const json::Value& message);
  void expire_idle_locked(std::chrono::steady_clock::time_point now);

  AppHandle m_app;
  TransportLimits m_limits;
  mutable std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<Session>> m_sessions;
  bool m_shut_down = false;
  std::shared_ptr<LongCall::Lane> m_lane;
};

}  // namespace sorvalen::mcp
