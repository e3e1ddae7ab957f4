// The only file that includes Boost.Beast: it moves bytes, headers and
// sessions' streams between sockets and the transport (transport.h).
//
// One event-loop thread (the one that called `serve`) accepts connections and
// reads and writes every socket; whole requests run on a pool of workers,
// which hand their replies back to the loop. All listener and connection
// state below is touched on the loop thread only.
#include "mcp/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/diag.h"
#include "base/tasks.h"
#include "mcp/peer.h"
#include "mcp/transport.h"

namespace sorvalen::mcp {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// How often the deadlines are compared with the clock.
constexpr auto kSweepInterval = std::chrono::milliseconds(50);

Clock::time_point now() { return base::clock()->steady_now(); }

class Listener;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { Reading, Working, Writing, Streaming, Closed };

  Connection(Listener& owner, tcp::socket socket, std::string peer);

  void start();
  // Ends the connection; idempotent. Loop thread.
  void close();
  void expire_if_due(Clock::time_point t) {
    if ((m_phase == Phase::Reading || m_phase == Phase::Writing) && t >= m_deadline) close();
  }

  const std::string& peer() const { return m_peer; }
  Phase phase() const { return m_phase; }
  Clock::time_point reading_since() const { return m_reading_since; }
  // Waiting for a long call's answer: out of its peer's count (see Listener).
  bool in_long_room() const { return m_in_long_room; }
  void set_in_long_room(bool in) { m_in_long_room = in; }
  // Bytes of a request it is still reading, and when the last of them came:
  // what a connection holds of the budget that it could give back.
  std::size_t unfinished_bytes() const { return m_phase == Phase::Reading && !m_refused ? m_reader.held_bytes() : 0; }
  Clock::time_point progress() const { return m_progress; }
  // Brings the bytes this connection counts in the listener's budget up to date.
  void recount();
  // Over the budget of held bytes, this connection holds the most of an
  // unfinished request: answered 503 and closed, its read in flight dropped.
  void evict();
  // Over the budget, this connection is the one to give way (its own bytes
  // pushed the total over): refused as `evict` while it reads a request, else
  // closed.
  void give_way();
  // Whether a client has been served on it and waits on it for its next
  // request: closed last when room must be made.
  bool kept_alive() const { return m_served > 0 && !m_lingering; }
  // For an open event stream: writes bytes from a worker thread, waiting for
  // the loop to send them. False once the connection is gone.
  bool write_from_worker(std::string bytes);

 private:
  void read_request();
  void advance();
  void read_more();
  void on_read(beast::error_code ec, std::size_t n);
  // While a long call waits: a read that hears its client leave.
  void watch();
  void wait_long(std::shared_ptr<LongCall> call);
  void on_head();
  void dispatch(HttpRequest request, bool close_after);
  void answer(HttpReply reply, bool close_after);
  void write(HttpReply reply, bool close_after, bool drain = false);
  void linger();
  void drain();
  void stream(HttpReply reply);
  void refuse(HttpReply reply);
  void set_phase(Phase phase, Clock::duration deadline = {});

  Listener& m_owner;
  tcp::socket m_socket;
  std::string m_peer;
  RequestReader m_reader;
  Phase m_phase = Phase::Reading;
  Clock::time_point m_deadline{};
  Clock::time_point m_reading_since{};
  unsigned m_version = 11;
  std::size_t m_drained = 0;
  std::size_t m_served = 0;         // replies written and followed by a next request
  bool m_lingering = false;         // refused: draining before the close
  bool m_refused = false;           // answered with a refusal; what it reads is dropped
  bool m_read_pending = false;      // a read of the socket is in flight
  bool m_in_long_room = false;
  std::shared_ptr<LongCall> m_long_call;  // the long call it waits for, if any
  Clock::time_point m_progress{};   // when bytes last came
  std::size_t m_counted = 0;        // bytes counted in the listener's budget
  std::size_t m_request_bytes = 0;  // of them, the request handed to a worker
};

class Listener {
 public:
  Listener(net::io_context& io, Transport& transport, const ListenerLimits& limits)
      : io(io), transport(transport), limits(limits), workers("sorvalen-mcp", limits.worker_threads) {}

  // Every request handed to a worker is answered before the listener goes:
  // a call on the long-work lane answers through the connection's listener.
  ~Listener() {
    std::unique_lock lock(m_answers_mutex);
    m_answered.wait(lock, [this] { return m_unanswered == 0; });
  }

  Result<std::uint16_t> bind(std::uint16_t port) {
    beast::error_code ec;
    tcp::endpoint where(net::ip::make_address_v4("127.0.0.1"), port);
    // Close-on-exec from the start: a program this process starts, or the
    // new image after an update's restart, must not inherit the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(Error(std::strerror(errno)));
    m_acceptor.assign(where.protocol(), fd, ec);
    if (ec) ::close(fd);
    // Address reuse for quick restarts, but never SO_REUSEPORT: a second
    // instance must fail to bind instead of sharing the port.
    if (!ec) m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(where, ec);
    if (!ec) m_acceptor.listen(64, ec);
    if (ec) return tl::unexpected(Error(ec.message()));
    m_local = m_acceptor.local_endpoint();
    return m_local.port();
  }

  void start() {
    accept();
    sweep();
  }

  // Closes the acceptor and every connection. Loop thread.
  void stop() {
    m_stopping = true;
    beast::error_code ignored;
    m_acceptor.close(ignored);
    m_sweeper.cancel();
    for (auto* c : std::vector<Connection*>(m_open.begin(), m_open.end())) c->close();
  }

  void on_closed(Connection* c) {
    m_open.erase(c);
    if (!c->in_long_room()) uncount_peer(c->peer());
    if (m_accept_paused && !m_stopping) {
      m_accept_paused = false;
      accept();
    }
  }

  // A whole request may go to a worker when fewer than the bound are pending.
  bool take_pending() {
    if (m_pending >= limits.max_pending_requests) return false;
    ++m_pending;
    return true;
  }
  void release_pending() { --m_pending; }

  // A connection waiting for a long call's answer leaves its peer's count, so
  // that calls waiting for the service never keep a client from the quick
  // tools; it comes back once answered. (The transport bounds those calls.)
  void enter_long_room(Connection& c) {
    if (c.in_long_room()) return;
    c.set_in_long_room(true);
    uncount_peer(c.peer());
  }
  void leave_long_room(Connection& c) {
    if (!c.in_long_room()) return;
    c.set_in_long_room(false);
    ++m_per_peer[c.peer()];
  }

  // A connection's bytes went from `before` to `after`.
  void count_bytes(std::size_t before, std::size_t after) { m_held_bytes = m_held_bytes - before + after; }

  // After `asker` received bytes: while the bytes held go beyond the budget,
  // the connection holding the most of an unfinished request gives way (the
  // longest stalled of equals), so that a few connections hoarding the budget
  // never keep a small request out. False when `asker` itself gave way.
  bool within_budget(Connection& asker) {
    asker.recount();
    while (m_held_bytes > limits.max_held_bytes) {
      Connection* hoarder = &asker;
      for (auto* c : m_open) {
        if (c->unfinished_bytes() == 0 || c == hoarder) continue;
        if (std::pair(c->unfinished_bytes(), hoarder->progress()) > std::pair(hoarder->unfinished_bytes(), c->progress()))
          hoarder = c;
      }
      if (hoarder == &asker) {
        asker.give_way();
        return false;
      }
      hoarder->evict();
    }
    return true;
  }

  // A request handed to a worker (loop thread), and its answer (any thread).
  void expect_answer() {
    std::lock_guard lock(m_answers_mutex);
    ++m_unanswered;
  }
  void answered() {
    std::lock_guard lock(m_answers_mutex);
    if (--m_unanswered == 0) m_answered.notify_all();
  }

  net::io_context& io;
  Transport& transport;
  const ListenerLimits limits;
  std::atomic<bool> stopped{false};

 private:
  void accept() {
    if (m_stopping) return;
    if (m_open.size() >= limits.max_connections && !victim(nullptr)) {
      m_accept_paused = true;  // every connection is busy: the backlog waits
      return;
    }
    m_acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (m_stopping || ec == net::error::operation_aborted) return;
      // Accepted close-on-exec at once, not marked later: another thread may
      // start a program at any moment.
      int fd = -1;
      if (!ec) {
        fd = ::accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)) {
          accept();
          return;
        }
        if (fd < 0) ec = beast::error_code(errno, boost::system::system_category());
      }
      tcp::socket socket(io);
      if (!ec) socket.assign(tcp::v4(), fd, ec);
      if (ec && fd >= 0) ::close(fd);
      if (ec) {
        // Out of descriptors or a transient failure: try again shortly
        // instead of spinning on the same error.
        m_retry.expires_after(std::chrono::milliseconds(100));
        m_retry.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      admit(std::move(socket));
      accept();
    });
  }

  void admit(tcp::socket socket) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    auto owner = peer::owner_uid({htonl(remote.address().to_v4().to_uint()), remote.port()},
                                 {htonl(m_local.address().to_v4().to_uint()), m_local.port()});
    if (!owner) {
      // Refused as well: a peer that cannot be told apart may be anyone's.
      // Said once, so that a system without the socket table is diagnosed.
      if (!m_owner_failure_logged) diag::log("mcp", "conexão recusada: " + owner.error().full());
      m_owner_failure_logged = true;
      return;
    }
    if (*owner != ::getuid()) return;  // another user's process: closed unanswered

    std::string address = remote.address().to_string();
    if (auto it = m_per_peer.find(address); it != m_per_peer.end() && it->second >= limits.max_connections_per_peer) {
      Connection* c = victim(&address);
      if (!c) return;
      c->close();
    }
    if (m_open.size() >= limits.max_connections) {
      Connection* c = victim(nullptr);
      if (!c) return;
      c->close();
    }
    net::ip::tcp::no_delay nodelay(true);
    socket.set_option(nodelay, ec);
    auto c = std::make_shared<Connection>(*this, std::move(socket), address);
    m_open.insert(c.get());
    ++m_per_peer[address];
    c->start();
  }

  void uncount_peer(const std::string& peer) {
    if (auto it = m_per_peer.find(peer); it != m_per_peer.end() && --it->second == 0) m_per_peer.erase(it);
  }

  // The connection to close to make room, of one peer or of all: one that
  // waits for its request, never served before one that is kept alive by a
  // client it served, the longest waiting first; nothing when every one is busy.
  Connection* victim(const std::string* peer) const {
    Connection* best = nullptr;
    for (auto* c : m_open) {
      if (c->phase() != Connection::Phase::Reading || (peer && c->peer() != *peer)) continue;
      if (!best || std::pair(c->kept_alive(), c->reading_since()) < std::pair(best->kept_alive(), best->reading_since()))
        best = c;
    }
    return best;
  }

  // Closes the connections past their deadline (on the injectable clock,
  // looked at every kSweepInterval of real time), then again.
  void sweep() {
    if (m_stopping) return;
    auto t = now();
    for (auto* c : std::vector<Connection*>(m_open.begin(), m_open.end())) c->expire_if_due(t);
    m_sweeper.expires_after(kSweepInterval);
    m_sweeper.async_wait([this](beast::error_code ec) {
      if (!ec) sweep();
    });
  }

  tcp::acceptor m_acceptor{io};
  tcp::endpoint m_local;
  net::steady_timer m_retry{io};
  net::steady_timer m_sweeper{io};
  std::set<Connection*> m_open;
  std::map<std::string, std::size_t> m_per_peer;
  std::size_t m_pending = 0;
  std::size_t m_held_bytes = 0;
  std::mutex m_answers_mutex;
  std::condition_variable m_answered;
  std::size_t m_unanswered = 0;
  bool m_accept_paused = false;
  bool m_stopping = false;
  bool m_owner_failure_logged = false;

 public:
  // Last, so that it is joined first: its jobs use everything above.
  tasks::Pool workers;
};

using Parser = http::request_parser<http::string_body>;

std::optional<std::string> field(const Parser::value_type& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

HttpRequest to_request(const Parser::value_type& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  std::string_view target(req.target().data(), req.target().size());
  out.path = std::string(target.substr(0, target.find('?')));
  out.host = field(req, "Host");
  out.origin = field(req, "Origin");
  out.accept = field(req, "Accept");
  out.content_type = field(req, "Content-Type");
  out.session_id = field(req, "Mcp-Session-Id");
  out.protocol_version = field(req, "MCP-Protocol-Version");
  return out;
}

HttpReply busy_reply(std::string why) {
  HttpReply busy = HttpReply::text(503, "Service Unavailable: " + why);
  busy.headers.emplace_back("Retry-After", "1");
  return busy;
}

}  // namespace

// ---- RequestReader ------------------------------------------------------------

struct RequestReader::State {
  enum class Phase { Head, HeadDone, Body, Done, Refused };

  explicit State(std::size_t max_head) : max_head_bytes(max_head), buffer(max_head) { start(); }

  void start() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_head_bytes, UINT32_MAX)));
    parser->body_limit(kMaxBodyBytes);
    phase = Phase::Head;
    head_bytes = 0;
    awaits = Awaits::Nothing;
    head = {};
  }

  Step refuse(HttpReply reply) {
    refusal = std::move(reply);
    phase = Phase::Refused;
    return Step::Refused;
  }
  Step refuse_too_large() {
    if (phase == Phase::Head) {
      return refuse(HttpReply::text(431, "Request Header Fields Too Large: request head exceeds " +
                                             std::to_string(max_head_bytes) + " bytes"));
    }
    return refuse(HttpReply::text(431, "Request Header Fields Too Large: a chunk header or trailer exceeds " +
                                           std::to_string(max_head_bytes) + " bytes"));
  }

  // When the parser took nothing of a chunked body, it waits for the end of
  // the chunk line at the front of the unparsed bytes (after the line end of
  // the previous chunk's data) or, after a last chunk's line, for the end of
  // its trailer. Beast 1.74 looks for those again from the chunk line's
  // start on every read (and reads a quoted extension on past the line's
  // end, through every byte that follows), so that a peer sending byte by
  // byte would cost time growing with the square of what it sent; and it
  // asserts when it takes up a last chunk again with fewer than 5 bytes.
  // So the reader looks for the awaited end itself, over each byte once, and
  // hands the parser the bytes again only once it arrived.
  enum class Awaited { NotYet, Arrived, Malformed };
  Awaited look_for_awaited_end() {
    const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (awaits == Awaits::TrailerEnd) {
      const std::size_t end = pending.find("\r\n\r\n", scanned);
      if (end != std::string_view::npos) return Awaited::Arrived;
      scanned = std::max(scanned, pending.size() - std::min<std::size_t>(pending.size(), 3));
      return Awaited::NotYet;
    }
    const std::size_t from = pending.starts_with("\r\n") ? 2 : 0;
    const std::size_t cr = pending.find('\r', std::max(from, scanned));
    if (cr == std::string_view::npos || cr + 1 == pending.size()) {
      scanned = cr == std::string_view::npos ? pending.size() : cr;
      return Awaited::NotYet;
    }
    if (pending[cr + 1] != '\n') return Awaited::Arrived;  // the parser refuses a bare CR
    const std::string_view line = pending.substr(from, cr - from);
    // A quoted string never holds a line end: one still open is malformed.
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (!quoted) {
        quoted = line[i] == '"';
      } else if (line[i] == '\\') {
        ++i;  // a quoted pair
      } else if (line[i] == '"') {
        quoted = false;
      }
    }
    if (quoted) return Awaited::Malformed;
    // A size of only zeros is the last chunk: its trailer ends with an empty line.
    const std::size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
    if (digits > 0 && line.find_first_not_of('0') >= digits) {
      awaits = Awaits::TrailerEnd;
      scanned = cr;
      return look_for_awaited_end();
    }
    return Awaited::Arrived;
  }

  const std::size_t max_head_bytes;
  // Unparsed bytes; at most max_head_bytes, so that a line that never ends
  // (a head, a chunk header, a trailer) is refused instead of held.
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  Phase phase = Phase::Head;
  std::size_t head_bytes = 0;  // taken by the parser for the head so far
  enum class Awaits { Nothing, LineEnd, TrailerEnd };
  Awaits awaits = Awaits::Nothing;  // see look_for_awaited_end
  std::size_t scanned = 0;  // unparsed bytes known not to hold the awaited end
  Head head;
  HttpReply refusal;
};

RequestReader::RequestReader(std::size_t max_head_bytes) : m(std::make_unique<State>(max_head_bytes)) {}
RequestReader::~RequestReader() = default;

RequestReader::Step RequestReader::step() {
  using Phase = State::Phase;
  switch (m->phase) {
    case Phase::HeadDone: return Step::Head;
    case Phase::Done: return Step::Done;
    case Phase::Refused: return Step::Refused;
    case Phase::Head:
    case Phase::Body: break;
  }
  for (;;) {
    if (m->phase == Phase::Body && m->parser->is_done()) {
      m->phase = Phase::Done;
      return Step::Done;
    }
    bool need_more = m->buffer.size() == 0;
    if (!need_more && m->awaits != State::Awaits::Nothing) {
      switch (m->look_for_awaited_end()) {
        case State::Awaited::NotYet: need_more = true; break;
        case State::Awaited::Malformed: return m->refuse(HttpReply::text(400, "Bad Request"));
        case State::Awaited::Arrived: break;
      }
    }
    if (!need_more) {
      beast::error_code ec;
      const std::size_t n = m->parser->put(m->buffer.data(), ec);
      m->buffer.consume(n);
      if (m->phase == Phase::Head) m->head_bytes += n;
      if (n > 0) m->awaits = State::Awaits::Nothing;
      if (ec == http::error::need_more && n == 0 && m->phase == Phase::Body && m->parser->chunked() &&
          m->awaits == State::Awaits::Nothing) {
        m->awaits = State::Awaits::LineEnd;
        m->scanned = 0;
        continue;  // what it waits for may be here already
      }
      if (ec == http::error::need_more) {
        need_more = true;
      } else if (ec == http::error::header_limit) {
        return m->refuse_too_large();
      } else if (ec == http::error::body_limit) {
        return m->refuse(Transport::payload_too_large());
      } else if (ec) {
        return m->refuse(HttpReply::text(400, "Bad Request"));
      } else if (n == 0) {
        need_more = true;
      }
    }
    if (m->phase == Phase::Head && m->parser->is_header_done()) {
      // The parser stops a head that has not ended within the limit; one
      // that arrived whole at once is measured here.
      if (m->head_bytes > m->max_head_bytes) return m->refuse_too_large();
      const auto& req = m->parser->get();
      m->head.request = to_request(req);
      m->head.version = req.version();
      m->head.has_body = req.has_content_length() || req.chunked();
      m->head.keep_alive = req.keep_alive();
      auto expect = field(req, "Expect");
      m->head.expects_continue = expect && beast::iequals(*expect, "100-continue");
      m->phase = Phase::HeadDone;
      return Step::Head;
    }
    if (need_more) {
      if (m->buffer.size() >= m->max_head_bytes) return m->refuse_too_large();
      return Step::NeedMore;
    }
  }
}

std::span<char> RequestReader::space() {
  auto room = m->buffer.prepare(m->max_head_bytes - m->buffer.size());
  return {static_cast<char*>(room.data()), room.size()};
}

void RequestReader::commit(std::size_t n) { m->buffer.commit(n); }

const RequestReader::Head& RequestReader::head() const { return m->head; }

void RequestReader::read_body() {
  if (m->phase == State::Phase::HeadDone) m->phase = State::Phase::Body;
}

HttpRequest RequestReader::take() {
  HttpRequest out = std::move(m->head.request);
  out.body = std::move(m->parser->release().body());
  m->start();
  return out;
}

const HttpReply& RequestReader::refusal() const { return m->refusal; }

void RequestReader::next() { m->start(); }

void RequestReader::clear() {
  m->buffer.clear();
  m->buffer.shrink_to_fit();
  m->start();
}

std::size_t RequestReader::held_bytes() const {
  return m->buffer.size() + m->head_bytes + m->parser->get().body().size();
}

namespace {

// ---- Connection ---------------------------------------------------------------

Connection::Connection(Listener& owner, tcp::socket socket, std::string peer)
    : m_owner(owner), m_socket(std::move(socket)), m_peer(std::move(peer)), m_reader(owner.limits.max_head_bytes) {}

void Connection::set_phase(Phase phase, Clock::duration deadline) {
  m_phase = phase;
  m_deadline = now() + deadline;
  if (phase == Phase::Reading) m_reading_since = now();
}

void Connection::start() {
  set_phase(Phase::Reading, m_owner.limits.request_deadline);
  advance();
}

void Connection::close() {
  if (m_phase == Phase::Closed) return;
  m_phase = Phase::Closed;
  // Its client left while a call waited for the service: a call not started
  // yet is dropped, never sent.
  if (auto call = std::move(m_long_call)) call->abandon();
  beast::error_code ignored;
  m_socket.shutdown(tcp::socket::shutdown_both, ignored);
  m_socket.close(ignored);
  m_reader.clear();
  recount();
  m_owner.on_closed(this);
}

void Connection::recount() {
  const std::size_t held = (m_phase == Phase::Closed ? 0 : m_reader.held_bytes()) + m_request_bytes;
  m_owner.count_bytes(m_counted, held);
  m_counted = held;
}

void Connection::evict() {
  beast::error_code ignored;
  m_socket.cancel(ignored);  // its read in flight ends without landing in the reader
  refuse(busy_reply("too many request bytes at once"));
}

void Connection::give_way() {
  if (m_phase == Phase::Reading)
    refuse(busy_reply("too many request bytes at once"));
  else
    close();  // the early bytes of a next request, sent while a call waits or its reply is written
}

// The next request of a kept-alive connection (its first bytes may be here).
void Connection::read_request() {
  set_phase(Phase::Reading, m_owner.limits.request_deadline);
  advance();
}

void Connection::advance() {
  switch (m_reader.step()) {
    case RequestReader::Step::NeedMore: read_more(); return;
    case RequestReader::Step::Head: on_head(); return;
    case RequestReader::Step::Done: {
      bool close_after = !m_reader.head().keep_alive;
      dispatch(m_reader.take(), close_after);
      return;
    }
    case RequestReader::Step::Refused: refuse(m_reader.refusal()); return;
  }
}

void Connection::read_more() {
  if (m_read_pending) return;  // the read in flight takes the next bytes
  auto space = m_reader.space();
  m_read_pending = true;
  m_socket.async_read_some(net::buffer(space.data(), space.size()),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
}

void Connection::on_read(beast::error_code ec, std::size_t n) {
  m_read_pending = false;
  if (m_phase == Phase::Closed || m_refused) return;
  // The end of the stream, a reset, or the listener stopping. While a long
  // call waits this is its client leaving (a client that only shuts down its
  // sending side looks the same, and is taken as gone).
  if (ec) {
    close();
    return;
  }
  m_reader.commit(n);
  m_progress = now();
  if (!m_owner.within_budget(*this)) return;
  switch (m_phase) {
    case Phase::Reading: advance(); return;
    case Phase::Working: watch(); return;  // the start of its next request, kept for it
    default: return;                       // a reply is being written; reading goes on after it
  }
}

void Connection::watch() {
  if (m_long_call && !m_reader.space().empty()) read_more();
}

void Connection::wait_long(std::shared_ptr<LongCall> call) {
  if (m_phase != Phase::Working) {
    if (m_phase == Phase::Closed) call->abandon();
    return;
  }
  m_long_call = std::move(call);
  m_owner.enter_long_room(*this);
  watch();
}

void Connection::on_head() {
  const RequestReader::Head& head = m_reader.head();
  m_version = head.version;
  if (head.request.method == "POST" && Transport::is_endpoint_path(head.request.path)) {
    if (auto refusal = m_owner.transport.refuse(head.request)) {
      refuse(std::move(*refusal));
      return;
    }
    m_reader.read_body();
    if (head.expects_continue) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(m_socket, net::buffer(kContinue), [self = shared_from_this()](beast::error_code e, std::size_t) {
        if (self->m_phase == Phase::Closed) return;
        if (e) {
          self->close();
          return;
        }
        self->advance();
      });
      return;
    }
    advance();
    return;
  }
  // Everything else is answered without reading a body; one that was sent
  // anyway ends the connection after the reply.
  bool close_after = head.has_body || !head.keep_alive;
  HttpRequest request = head.request;
  m_reader.next();
  dispatch(std::move(request), close_after);
}

void Connection::dispatch(HttpRequest request, bool close_after) {
  if (!m_owner.take_pending()) {
    write(busy_reply("too many requests at once"), close_after);
    return;
  }
  set_phase(Phase::Working);
  // The request's bytes stay counted until the worker is done with them.
  const std::size_t bytes = request.body.size();
  m_request_bytes += bytes;
  recount();
  m_owner.expect_answer();
  m_owner.workers.post([self = shared_from_this(), request = std::move(request), close_after, bytes]() mutable {
    // The answer may come from the long-work lane after the loop has ended:
    // it hands the connection to the loop before the listener may go.
    self->m_owner.transport.handle(
        request,
        [c = self, close_after](HttpReply reply) mutable {
          Listener& owner = c->m_owner;
          net::post(owner.io, [c = std::move(c), reply = std::move(reply), close_after]() mutable {
            c->answer(std::move(reply), close_after);
          });
          owner.answered();
        },
        // Heard before the call may be answered: posted to the loop first.
        [self](std::shared_ptr<LongCall> call) {
          net::post(self->m_owner.io, [self, call = std::move(call)]() mutable { self->wait_long(std::move(call)); });
        });
    // Answered, or handed to the long-work lane: the worker and the request's
    // bytes are free.
    request = {};
    net::post(self->m_owner.io, [self, bytes] {
      self->m_owner.release_pending();
      self->m_request_bytes -= bytes;
      self->recount();
    });
  });
}

void Connection::answer(HttpReply reply, bool close_after) {
  if (m_phase == Phase::Closed) {
    if (reply.stream) reply.stream->close();
    return;
  }
  if (m_long_call) {
    m_long_call.reset();
    m_owner.leave_long_room(*this);
  }
  if (reply.stream)
    stream(std::move(reply));
  else
    write(std::move(reply), close_after);
}

void Connection::write(HttpReply reply, bool close_after, bool drain) {
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), m_version);
  for (auto& [name, value] : reply.headers) res->set(name, value);
  if (!reply.content_type.empty()) {
    res->set(http::field::content_type, reply.content_type);
    res->body() = std::move(reply.body);
  }
  res->keep_alive(!close_after);
  res->prepare_payload();
  set_phase(Phase::Writing, m_owner.limits.reply_deadline);
  http::async_write(m_socket, *res,
                    [self = shared_from_this(), res, close_after, drain](beast::error_code ec, std::size_t) {
    if (self->m_phase == Phase::Closed) return;
    if (!ec && drain) {
      self->linger();
      return;
    }
    if (ec || close_after) {
      self->close();
      return;
    }
    ++self->m_served;
    self->read_request();
  });
}

// A refusal decided from the head: answered, then the connection ends (its
// body, if any, is never kept).
void Connection::refuse(HttpReply reply) {
  m_refused = true;
  m_reader.clear();
  recount();
  write(std::move(reply), true, true);
}

// After a refusal the client may still be sending: what it sends is read and
// dropped for a while (at most a body's worth, within the request deadline),
// so that closing does not reset the connection before the client has read
// the answer. Evictable like any connection waiting for a request, and first.
void Connection::linger() {
  beast::error_code ignored;
  m_socket.shutdown(tcp::socket::shutdown_send, ignored);
  m_lingering = true;
  set_phase(Phase::Reading, m_owner.limits.request_deadline);
  drain();
}

void Connection::drain() {
  // One buffer for every draining connection: what lands in it is dropped,
  // and every read runs on the loop thread.
  static std::array<char, 16384> dropped;
  m_socket.async_read_some(net::buffer(dropped), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (self->m_phase == Phase::Closed) return;
    self->m_drained += n;
    if (ec || self->m_drained > kMaxBodyBytes + self->m_owner.limits.max_head_bytes) {
      self->close();
      return;
    }
    self->drain();
  });
}

// The session's GET event stream: the head now, then each chunk the stream
// gives, written by a worker that waits for the stream; the connection ends
// with the stream.
void Connection::stream(HttpReply reply) {
  set_phase(Phase::Streaming);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + reply.content_type + "\r\n";
  for (auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // The connection ends with the stream: said in the head, so that no client
  // takes it for a kept-alive one and sends its next request into the close.
  head += "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto events = reply.stream;
  m_owner.workers.post([self = shared_from_this(), events, head = std::move(head)]() mutable {
    bool ok = self->write_from_worker(std::move(head));
    while (ok) {
      auto chunk = events->next();
      if (!chunk) {
        self->write_from_worker("0\r\n\r\n");
        break;
      }
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk->size());
      ok = self->write_from_worker(size + *chunk + "\r\n");
    }
    events->close();
    net::post(self->m_owner.io, [self] { self->close(); });
  });
}

bool Connection::write_from_worker(std::string bytes) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  auto data = std::make_shared<std::string>(std::move(bytes));
  net::post(m_owner.io, [self = shared_from_this(), done, data] {
    if (self->m_phase != Phase::Streaming) {
      done->set_value(false);
      return;
    }
    net::async_write(self->m_socket, net::buffer(*data), [done, data](beast::error_code ec, std::size_t) {
      done->set_value(!ec);
    });
  });
  // The loop may stop before it runs the write; look again now and then.
  while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
    if (m_owner.stopped) return false;
  return result.get();
}

void report_failure(const AppHandle& app, const Error& error) {
  diag::log("mcp", error.full());
  if (app.status) app.status->set_failed(error.message());
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Error open_error(std::string_view address, std::string_view system_error) {
  return Error("não consegui abrir " + std::string(address) + ": " + std::string(system_error));
}

void serve(AppHandle app, std::uint16_t port, std::stop_token stop, ListenerLimits limits) {
  try {
    raise_open_file_limit();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    net::io_context io(1);
    Transport transport(app, limits.transport);
    std::optional<Listener> listener(std::in_place, io, transport, limits);

    auto bound = listener->bind(port);
    if (!bound) {
      report_failure(app, open_error(address, bound.error().message()));
      return;
    }
    const std::string url = endpoint_url(*bound);
    if (app.status) app.status->set_running(url);
    diag::log("mcp", "ouvindo em " + url);

    // A stop request ends the loop; it may come before the loop runs.
    std::atomic<bool> stopping{false};
    std::stop_callback on_stop(stop, [&] {
      stopping = true;
      transport.shutdown();
      net::post(io, [&] { listener->stop(); });
    });
    if (!stopping) {
      listener->start();
      io.run();
    }
    // Workers still running a tool finish before the loop and the listener go.
    listener->stopped = true;
    listener.reset();
    if (stopping) return;
    report_failure(app, Error("o servidor HTTP do MCP parou de atender"));
  } catch (const std::exception& e) {
    report_failure(app, Error(std::string("servidor MCP: ") + e.what()));
  } catch (...) {
    report_failure(app, Error("servidor MCP: exceção desconhecida"));
  }
}

}  // namespace sorvalen::mcp
