/*
 * Answers MCP's HTTP requests without touching a socket. A request is first checked for path,
 * Host, Origin, method and protocol version, then goes to the GET, POST or DELETE handler; a POST
 * either opens a session or runs messages in an existing one. Quick messages run on the calling
 * thread, while those that wait for the service pass through a lane that bounds how many run and
 * wait, and answer later through the callback. The transport's lock guards the sessions and their
 * streams, the lane's lock the calls; neither is held while a message runs.
 */
#include "mcp/transport.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <future>
#include <random>

#include "base/clock.h"
#include "base/diag.h"
#include "base/tasks.h"
#include "mcp/protocol.h"

namespace sorvalen::mcp {

// One client's state, held through shared_ptr: erasing it from m_sessions only ends its lookup,
// and a request already running keeps it alive to the end.
struct Transport::Session {
  explicit Session(AppHandle app) : tools(std::move(app)) {}
  McpTools tools;
  std::string protocol_version;
  // Touched by requests that end on the long-work lane without the lock.
  std::atomic<std::chrono::steady_clock::time_point> last_used{};
  // Atomic, because ~Use lowers it without the transport's lock.
  std::atomic<std::size_t> running{0};  // requests begun and not yet answered
  std::shared_ptr<EventStream> stream;  // the open GET stream, if any; under the transport's lock
  // Its calls that waited for a place when admitted, by request id (compact
  // JSON: 5 and "5" are two ids); under the lane's lock.
  std::map<std::string, std::weak_ptr<LongCall>> waiting_calls;

  // Neither a request running nor an open stream (transport's lock held).
  bool idle() const { return running == 0 && !(stream && stream->is_open()); }
};

// A request running in its session: while it lasts, the session is never
// closed to make room; when it ends, the session counts as just used. Holds
// only the session, so it may outlive the transport.
class Transport::Use {
 public:
  explicit Use(std::shared_ptr<Session> session) : m_session(std::move(session)) { ++m_session->running; }
  ~Use() {
    // The time is stored before the count drops, so whoever sees the session idle also sees it as
    // just used and does not expire it by its old time.
    m_session->last_used = base::clock()->steady_now();
    --m_session->running;
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Session& session() const { return *m_session; }

 private:
  std::shared_ptr<Session> m_session;
};

namespace {

using json::Value;

std::chrono::steady_clock::time_point now() { return base::clock()->steady_now(); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host part of a Host header or of an origin's authority: "[::1]:p" gives
// "::1", "localhost:p" gives "localhost".
std::string host_part(std::string_view authority) {
  // An IPv6 address has colons of its own, so it is recognised by its brackets. After the closing
  // one only a port may follow: "[::1]x" gives an empty host, which is_loopback_host rejects.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
    return lower_ascii(authority.substr(1, close - 1));
  }
  auto colon = authority.find(':');
  return lower_ascii(authority.substr(0, colon));
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// "http://localhost:5173" and the like; "null" and every other origin are foreign.
bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (lower_ascii(origin.substr(0, scheme.size())) != scheme) continue;
    std::string_view authority = origin.substr(scheme.size());
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      if (authority.substr(slash) != "/") return false;
      authority = authority.substr(0, slash);
    }
    return is_loopback_host(host_part(authority));
  }
  return false;
}

HttpReply rpc_error_reply(int status, int code, std::string message, const Value& id = nullptr) {
  HttpReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = json::compact(protocol::error_response(id, code, std::move(message)));
  return r;
}

bool accepts(const std::optional<std::string>& accept, std::string_view type) {
  return accept && lower_ascii(*accept).find(type) != std::string::npos;
}

// JSON, unless the client takes only event streams.
bool wants_sse(const HttpRequest& request) {
  // A client that lists both application/json and text/event-stream gets JSON, and so does one
  // that sends no Accept header; "text/event-stream" alone gets an event.
  return accepts(request.accept, "text/event-stream") && !accepts(request.accept, "application/json") &&
         !accepts(request.accept, "*/*");
}

HttpReply message_reply(std::string payload, bool sse) {
  HttpReply r;
  if (sse) {
    r.content_type = "text/event-stream";
    r.headers.emplace_back("Cache-Control", "no-cache");
    // The payload has to be a single line: an event-stream data field ends at a line feed, and the
    // blank line ends the event.
    r.body = "event: message\ndata: " + payload + "\n\n";
  } else {
    r.content_type = "application/json";
    r.body = std::move(payload);
  }
  return r;
}

std::string new_session_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Never reached in practice; a session id must still be unguessable, so
    // fall back to the system's random source.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// A batch, answered as an array of the responses in order.
HttpReply batch(const McpTools& tools, const std::string& protocol_version, const Value& messages, bool sse,
                std::size_t max_reply_bytes) {
  // Versions are ISO dates, so comparing them as text orders them by time; of the supported ones
  // only "2025-03-26" sorts before this and may send batches.
  if (protocol_version >= "2025-06-18")
    return rpc_error_reply(400, -32600,
                           "Invalid Request: batches are not supported under protocol version " + protocol_version);
  if (messages.empty()) return rpc_error_reply(400, -32600, "Invalid Request: empty batch");
  if (messages.size() > kMaxBatchMessages)
    return rpc_error_reply(400, -32600,
                           "Invalid Request: a batch holds at most " + std::to_string(kMaxBatchMessages) + " messages");
  std::string payload;
  for (const auto& message : messages) {
    std::optional<json::Ordered> response;
    // The size is tested before each message, so the reply can pass the limit by the last answer
    // that ran and by the refusals after it. Messages that are not requests still run.
    if (payload.size() > max_reply_bytes && protocol::classify(message) == protocol::MessageKind::Request) {
      // The answers already fill the reply: the requests left do not run.
      response = protocol::error_response(message.at("id"), -32000,
                                          "Reply too large: the batch's answers exceed " +
                                              std::to_string(max_reply_bytes) + " bytes; send this request again");
    } else {
      response = protocol::handle_message(tools, message);
    }
    if (!response) continue;
    // An empty payload also means that the opening bracket is still due. If it stays empty to the
    // end, no message asked for a response and the batch gets a bare 202.
    payload += payload.empty() ? "[" : ",";
    payload += json::compact(*response);
  }
  if (payload.empty()) return HttpReply{202, {}, {}, {}, nullptr};
  return message_reply(payload + "]", sse);
}

// Runs `work` and answers its reply, if it gives one (nothing: the work was
// handed on, with `answer`); an exception is answered 500.
void answer_with(const Transport::Answer& answer, const std::function<std::optional<HttpReply>()>& work) {
  std::optional<HttpReply> reply;
  try {
    reply = work();
  } catch (const std::exception& e) {
    diag::log("mcp", std::string("erro ao atender requisição: ") + e.what());
    reply = HttpReply::text(500, "Internal Server Error");
  } catch (...) {
    diag::log("mcp", "erro ao atender requisição: exceção desconhecida");
    reply = HttpReply::text(500, "Internal Server Error");
  }
  // Outside the try, so that an exception thrown by `answer` cannot lead to a second answer.
  if (reply && answer) answer(std::move(*reply));
}

}  // namespace

// ---- LongCall -------------------------------------------------------------------

struct LongCall::Lane {
  Lane(std::size_t max_calls, std::size_t workers) : max_calls(max_calls), workers(workers) {}
  const std::size_t max_calls;
  // At least 1, by the clamp in Transport's constructor: a waiting call is started only by a
  // running one that ends, so with no worker none would start.
  const std::size_t workers;
  std::mutex mutex;
  std::size_t admitted = 0;  // running or waiting
  std::size_t running = 0;
  std::deque<std::shared_ptr<LongCall>> waiting;  // in arrival order
};

LongCall::LongCall(std::shared_ptr<Lane> lane, std::function<std::optional<HttpReply>()> run,
                   std::function<void(HttpReply)> answer)
    : m_lane(std::move(lane)), m_run(std::move(run)), m_answer(std::move(answer)) {}

// Posts the call as a job. The caller must already have set its state to Running and counted it in
// `running` under the lane's lock, because the job checks neither.
void LongCall::run_from(std::shared_ptr<LongCall> call) {
  tasks::agent_calls().post([call = std::move(call)] {
    // Running: only this job touches the work and the answer now.
    answer_with(call->m_answer, call->m_run);
    // Others may still hold the LongCall, so the work and the answer are released by hand. This
    // lets go of the request's Use, and its session can be idle again before the lane moves on.
    call->m_run = nullptr;
    call->m_answer = nullptr;
    std::shared_ptr<LongCall> next;
    {
      Lane& lane = *call->m_lane;
      std::lock_guard lock(lane.mutex);
      call->m_state = State::Done;
      --lane.admitted;
      --lane.running;
      // The ending call hands its place to the oldest waiting one in the same locked step, so no
      // newly admitted call can slip in between.
      if (!lane.waiting.empty()) {
        next = std::move(lane.waiting.front());
        lane.waiting.pop_front();
        next->m_state = State::Running;
        ++lane.running;
      }
    }
    if (next) run_from(std::move(next));
  });
}

void LongCall::abandon() { drop(HttpReply::text(503, "Service Unavailable: the call was given up before it ran")); }

// Ends a call that has not started, and does nothing to one that has. The caller must hold a
// shared_ptr to it, because the erase below drops the list's reference, and if that were the last
// one the object would be destroyed under this function.
void LongCall::drop(HttpReply reply) {
  std::function<std::optional<HttpReply>()> run;
  std::function<void(HttpReply)> answer;
  {
    std::lock_guard lock(m_lane->mutex);
    if (m_state != State::Waiting) return;
    m_state = State::Done;
    std::erase_if(m_lane->waiting, [this](const auto& waiting) { return waiting.get() == this; });
    --m_lane->admitted;
    // Taken out under the lock but released and called after it, so the callback does not run
    // while the lane is locked.
    run = std::move(m_run);
    answer = std::move(m_answer);
  }
  run = nullptr;  // the session and the message go now
  if (answer) answer(std::move(reply));
}

HttpReply HttpReply::text(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// ---- EventStream ------------------------------------------------------------

std::optional<std::string> EventStream::next() {
  std::unique_lock lock(m_mutex);
  if (m_closed) return std::nullopt;
  // The lifetime is measured on the real clock: it bounds how long a listener
  // thread is held, which only real time can tell.
  auto wake = std::min(std::chrono::steady_clock::now() + m_keepalive, m_deadline);
  // Waits for whichever comes first, the next keep-alive or the end of the lifetime. With an
  // interval of 15 s and 40 s to live, for example, successive calls return a keep-alive at 15 and
  // 30 s and end the stream at 40.
  m_cv.wait_until(lock, wake, [&] { return m_closed; });
  if (m_closed || std::chrono::steady_clock::now() >= m_deadline) {
    m_closed = true;
    return std::nullopt;
  }
  // A line that begins with a colon is a comment to event-stream clients, so it keeps the
  // connection busy without delivering an event.
  return std::string(": keep-alive\n\n");
}

void EventStream::close() {
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
  }
  m_cv.notify_all();
}

bool EventStream::is_open() {
  std::lock_guard lock(m_mutex);
  // Past its deadline a stream counts as closed even if no thread has called next() since.
  return !m_closed && std::chrono::steady_clock::now() < m_deadline;
}

// ---- Transport ----------------------------------------------------------------

Transport::Transport(AppHandle app, TransportLimits limits)
    : m_app(std::move(app)),
      m_limits(limits),
      m_lane(std::make_shared<LongCall::Lane>(
          limits.max_long_calls, std::clamp<std::size_t>(limits.long_call_workers, 1, tasks::kAgentCallThreads))) {}

Transport::~Transport() { shutdown(); }

bool Transport::is_endpoint_path(std::string_view path) {
  return path == "/mcp" || path.substr(0, 5) == "/mcp/";
}

HttpReply Transport::payload_too_large() {
  return HttpReply::text(413, "Payload Too Large: request body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
}

std::optional<HttpReply> Transport::refuse(const HttpRequest& request) const {
  if (!is_endpoint_path(request.path)) return HttpReply::text(404, "Not Found");
  // Host is required. A web page whose own name resolves to this machine still sends that name,
  // and is turned away here.
  if (!request.host || !is_loopback_host(host_part(*request.host)))
    return HttpReply::text(403, "Forbidden: Host header is not allowed");
  if (request.origin && !is_loopback_origin(*request.origin))
    return HttpReply::text(403, "Forbidden: Origin header is not allowed");
  if (request.method != "POST" && request.method != "GET" && request.method != "DELETE") {
    HttpReply r = HttpReply::text(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", "GET, POST, DELETE");
    return r;
  }
  if (request.protocol_version && !is_supported_protocol_version(*request.protocol_version))
    return rpc_error_reply(400, -32000, "Bad Request: Unsupported protocol version: " + *request.protocol_version);
  return std::nullopt;
}

void Transport::handle(const HttpRequest& request, Answer answer, const OnLong& on_long) {
  // The work runs before this returns, so capturing by reference is enough. `post` may move
  // `answer` away for a long call; it then returns nothing and no reply is sent here.
  answer_with(answer, [&]() -> std::optional<HttpReply> {
    if (auto refusal = refuse(request)) return std::move(*refusal);
    if (request.method == "GET") return get(request);
    if (request.method == "DELETE") return remove(request);
    return post(request, answer, on_long);
  });
}

HttpReply Transport::handle(const HttpRequest& request) {
  // std::function needs a copyable callable and a promise is not one, hence the shared_ptr. The
  // wait below covers long calls too, so this form blocks until such a call ends or is dropped.
  auto reply = std::make_shared<std::promise<HttpReply>>();
  auto answered = reply->get_future();
  handle(request, [reply](HttpReply r) { reply->set_value(std::move(r)); });
  return answered.get();
}

std::shared_ptr<Transport::Use> Transport::find_session(const HttpRequest& request, HttpReply& refusal) {
  if (!request.session_id) {
    refusal = rpc_error_reply(400, -32000, "Bad Request: No valid session ID provided");
    return nullptr;
  }
  std::lock_guard lock(m_mutex);
  auto t = now();
  auto it = m_sessions.find(*request.session_id);
  // An expired session is removed on sight, so the client gets 404 and not a revived session. The
  // idle test shields one whose request runs longer than idle_expiry.
  if (it != m_sessions.end() && it->second->idle() && t - it->second->last_used.load() >= m_limits.idle_expiry) {
    if (it->second->stream) it->second->stream->close();
    m_sessions.erase(it);
    it = m_sessions.end();
  }
  if (it == m_sessions.end()) {
    refusal = rpc_error_reply(404, -32001, "Session not found");
    return nullptr;
  }
  it->second->last_used = t;
  // Counted as running while m_mutex is still held, so open_session cannot pick the session for
  // removal between the lookup and its use.
  return std::make_shared<Use>(it->second);
}

void Transport::expire_idle_locked(std::chrono::steady_clock::time_point t) {
  std::erase_if(m_sessions, [&](const auto& entry) {
    const auto& s = entry.second;
    if (!s->idle() || t - s->last_used.load() < m_limits.idle_expiry) return false;
    if (s->stream) s->stream->close();
    return true;
  });
}

HttpReply Transport::open_session(const Value& request, bool sse) {
  auto session = std::make_shared<Session>(m_app);
  auto response = protocol::initialize_response(request, session->protocol_version);
  std::string id = new_session_id();
  {
    std::lock_guard lock(m_mutex);
    if (m_shut_down) return rpc_error_reply(503, -32000, "Service Unavailable: server is stopping");
    auto t = now();
    expire_idle_locked(t);
    if (m_sessions.size() >= m_limits.max_sessions) {
      // Make room: the least recently used session without a request running
      // or an open stream goes, whatever its age.
      auto victim = m_sessions.end();
      for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        // Of idle sessions last used at 10 s and 20 s the first goes; one used at 5 s with a
        // request still running is passed over.
        if (it->second->idle() &&
            (victim == m_sessions.end() || it->second->last_used.load() < victim->second->last_used.load()))
          victim = it;
      }
      if (victim == m_sessions.end()) {
        HttpReply busy = rpc_error_reply(503, -32000, "Service Unavailable: every session is busy");
        busy.headers.emplace_back("Retry-After", "1");
        return busy;
      }
      if (victim->second->stream) victim->second->stream->close();
      m_sessions.erase(victim);
    }
    session->last_used = t;
    m_sessions.emplace(id, session);
  }
  HttpReply r = message_reply(json::compact(response), sse);
  r.headers.emplace_back("Mcp-Session-Id", id);
  return r;
}

std::optional<HttpReply> Transport::post(const HttpRequest& request, Answer& answer, const OnLong& on_long) {
  if (request.content_type && lower_ascii(*request.content_type).rfind("application/json", 0) != 0)
    return rpc_error_reply(415, -32000, "Unsupported Media Type: Content-Type must be application/json");
  auto parsed = json::parse_strict(request.body, json::DuplicateKeys::KeepLast, kMaxRequestValues);
  // The cause is told by its message text, which must match the one parse_strict uses; otherwise
  // this case would be reported as -32700.
  if (!parsed && parsed.error().message() == "too many values")
    return rpc_error_reply(400, -32600,
                           "Invalid Request: a request holds at most " + std::to_string(kMaxRequestValues) + " JSON values");
  if (!parsed) return rpc_error_reply(400, -32700, "Parse error: " + parsed.error().message());
  bool sse = wants_sse(request);

  if (!request.session_id) {
    if (protocol::is_initialize_request(*parsed)) return open_session(*parsed, sse);
    return rpc_error_reply(400, -32000, "Bad Request: No valid session ID provided");
  }
  HttpReply refusal;
  auto use = find_session(request, refusal);
  if (!use) return refusal;

  // Comes before admission, so a cancelled call gives up its place first, and before `parsed` is
  // moved from below.
  cancel_waiting(use->session(), *parsed);
  // What runs holds only the session and the message, so that a long call
  // may outlive the transport.
  const bool long_call = protocol::waits_for_service(*parsed);
  // A long call refused for room is answered under its own id.
  const Value id = long_call && parsed->is_object() && parsed->contains("id") ? parsed->at("id") : Value(nullptr);
  // The captured Use keeps the session counted as running while the call waits and runs. The body
  // sits behind a shared_ptr so that copies of the std::function do not copy the message.
  auto run = [use, body = std::make_shared<Value>(std::move(*parsed)), sse,
              max_reply_bytes = m_limits.max_batch_reply_bytes]() -> std::optional<HttpReply> {
    const Session& session = use->session();
    if (body->is_array()) return batch(session.tools, session.protocol_version, *body, sse, max_reply_bytes);
    auto response = protocol::handle_message(session.tools, *body);
    if (!response) return HttpReply{202, {}, {}, {}, nullptr};
    return message_reply(json::compact(*response), sse);
  };
  if (!long_call) return run();

  std::shared_ptr<LongCall> call;
  {
    LongCall::Lane& lane = *m_lane;
    std::lock_guard lock(lane.mutex);
    // `admitted` counts running and waiting calls. With two workers and room for three, the third
    // call waits and the fourth gets 503 until one ends.
    if (lane.admitted >= lane.max_calls) {
      // The long call alone is refused; quick work never waits for this room.
      HttpReply busy = rpc_error_reply(503, -32000,
                                       "Service Unavailable: " + std::to_string(lane.max_calls) +
                                           " calls that wait for the service are already running or waiting; try again shortly",
                                       id);
      busy.headers.emplace_back("Retry-After", "10");
      return busy;
    }
    ++lane.admitted;
    // `answer` is moved only once a place is certain, since handle() still needs it for the
    // refusal above. on_long runs with the lane's lock held, so it must not call abandon(), which
    // takes the same lock.
    call = std::make_shared<LongCall>(m_lane, std::move(run), std::move(answer));
    // Under the lane's lock: the listener hears of this call before any later
    // call is admitted or refused, and before this one may start.
    if (on_long) on_long(call);
    if (lane.running < lane.workers) {
      ++lane.running;
      // Set here and not in the job, so that a drop() arriving before the job starts already finds
      // the call out of its reach.
      call->m_state = LongCall::State::Running;
    } else {
      lane.waiting.push_back(call);
      // Its client may cancel it by its id while it waits.
      if (!id.is_null()) {
        auto& waiting = use->session().waiting_calls;
        std::erase_if(waiting, [](const auto& entry) { return entry.second.expired(); });
        // Held weakly: a strong pointer would make a cycle of session, call and captured Use. A
        // second waiting call with the same id replaces the first here, and a cancel then reaches
        // the newer one.
        waiting[json::compact(id)] = call;
      }
      call = nullptr;
    }
  }
  if (call) LongCall::run_from(std::move(call));
  return std::nullopt;
}

void Transport::cancel_waiting(Session& session, const Value& message) {
  auto cancel = [&](const Value& m) {
    const auto id = protocol::cancelled_request(m);
    if (!id) return;
    std::shared_ptr<LongCall> call;
    {
      std::lock_guard lock(m_lane->mutex);
      auto it = session.waiting_calls.find(json::compact(*id));
      if (it == session.waiting_calls.end()) return;
      call = it->second.lock();
      session.waiting_calls.erase(it);
    }
    // A call that has started meanwhile runs to its end.
    if (call) call->drop(HttpReply{202, {}, {}, {}, nullptr});
  };
  if (!message.is_array()) return cancel(message);
  for (const Value& m : message) cancel(m);
}

HttpReply Transport::get(const HttpRequest& request) {
  if (!accepts(request.accept, "text/event-stream"))
    return rpc_error_reply(406, -32000, "Not Acceptable: Client must accept text/event-stream");
  HttpReply refusal;
  auto use = find_session(request, refusal);
  if (!use) return refusal;
  Session* session = &use->session();

  std::lock_guard lock(m_mutex);
  if (session->stream && session->stream->is_open())
    return rpc_error_reply(409, -32000, "Conflict: Only one SSE stream is allowed per session");
  // m_mutex is held while each stream takes its own lock. The streams never take m_mutex, so the
  // two locks are not acquired in the opposite order.
  std::size_t open = 0;
  for (const auto& [id, s] : m_sessions)
    if (s->stream && s->stream->is_open()) ++open;
  if (open >= m_limits.max_streams || m_shut_down)
    return rpc_error_reply(503, -32000, "Service Unavailable: too many open event streams");
  session->stream = std::make_shared<EventStream>(std::chrono::steady_clock::now() + m_limits.stream_lifetime,
                                                  m_limits.keepalive_interval);
  HttpReply r;
  r.content_type = "text/event-stream";
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.stream = session->stream;
  return r;
}

HttpReply Transport::remove(const HttpRequest& request) {
  HttpReply refusal;
  auto use = find_session(request, refusal);
  if (!use) return refusal;
  std::lock_guard lock(m_mutex);
  // Wakes a thread waiting in next(), which would otherwise sleep until its next keep-alive. `use`
  // keeps the session alive past the erase.
  if (use->session().stream) use->session().stream->close();
  m_sessions.erase(*request.session_id);
  return HttpReply{200, {}, {}, {}, nullptr};
}

void Transport::shutdown() {
  {
    std::lock_guard lock(m_mutex);
    // Set in the same locked step as the clearing, so open_session and get() refuse new sessions
    // and streams from then on.
    m_shut_down = true;
    for (auto& [id, s] : m_sessions)
      if (s->stream) s->stream->close();
    m_sessions.clear();
  }
  // Calls still waiting for a place never start; those running end as they do.
  std::deque<std::shared_ptr<LongCall>> waiting;
  {
    std::lock_guard lock(m_lane->mutex);
    // A copy, because abandon() takes the lane's lock and removes the call from the list itself; a
    // call that started meanwhile is left alone.
    waiting = m_lane->waiting;
  }
  for (auto& call : waiting) call->abandon();
}

std::size_t Transport::session_count() {
  std::lock_guard lock(m_mutex);
  // No timer here removes expired sessions, so they are cleared first to keep them out of the
  // count.
  expire_idle_locked(now());
  return m_sessions.size();
}

}  // namespace sorvalen::mcp
