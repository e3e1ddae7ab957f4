#include "platform/linux/pulse_audio_system.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/diag.h"
#include "platform/monitor_match.h"
#include "platform/monitor_mix.h"
#include "platform/played_outputs.h"
#include "platform/record_timeline.h"
#include "platform/linux/pulse_connection.h"

namespace sorvalen::platform {
namespace {

using pulse::Connection;

constexpr const char* kClientName = "Sorvalen";
constexpr pa_usec_t kFragmentUsec = 20'000;  // callbacks about every 20 ms
// How long the mix waits for the monitor of an output that plays sound and
// sends nothing: longer than a loaded server keeps one monitor waiting alone
// while it serves the others (0.4 s seen with every core busy; its backlog
// then still finds its place), short enough to be only a delay.
constexpr pa_usec_t kMixWaitUsec = 1'000'000;
// How far a monitor that keeps delivering may stay behind the others before
// the time it lost is taken as lost, and how long an idle output's monitor
// is waited for: holding the others back longer would make the channel's
// time keeper take the delay for lost time too.
constexpr pa_usec_t kMixBehindUsec = 200'000;
// The longest the end of a stream waits for what the server recorded up to
// then (RecordTimeline::finish): a few of its answers, and the backlog of
// a stall, which the server hands over a fragment at a time. Within the
// wait capture control gives a stopped channel.
constexpr std::chrono::milliseconds kDrainWait{3000};
// After what the microphone's stream held went on, the wait for the next
// piece it reads: that piece, placed by its arrival like the others, shows
// the capture that the stream is at the present again.
constexpr std::chrono::milliseconds kDrainNextPiece{200};

std::optional<std::string> shown_name(const char* description, const char* name) {
  if (description && *description) return std::string(description);
  if (name && *name) return std::string(name);
  return std::nullopt;
}

void on_stream_success(pa_stream*, int, void* userdata) { static_cast<const Connection*>(userdata)->signal(); }

// ---- queries; each with the connection's lock held ----

struct Listing {
  DeviceSnapshot snapshot;
  ServerInfo server;
  const Connection* conn = nullptr;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  if (info) {
    if (info->default_sink_name && *info->default_sink_name) l->server.default_output_id = info->default_sink_name;
    if (info->default_source_name && *info->default_source_name)
      l->server.default_input_id = info->default_source_name;
  }
  l->conn->signal();
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  if (eol != 0 || !info) {
    l->conn->signal();
    return;
  }
  if (info->monitor_of_sink != PA_INVALID_INDEX || !info->name) return;  // monitors are not microphones
  l->snapshot.devices.push_back(AudioDevice{info->name, shown_name(info->description, info->name), true, false});
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  if (eol != 0 || !info) {
    l->conn->signal();
    return;
  }
  if (!info->name) return;
  l->snapshot.devices.push_back(AudioDevice{info->name, shown_name(info->description, info->name), false, true});
}

Result<ServerInfo> query_server(const Connection& conn) {
  Listing l;
  l.conn = &conn;
  if (!conn.wait(pa_context_get_server_info(conn.context(), on_server_info, &l))) return fail(conn.last_error());
  return l.server;
}

struct SourceSpec {
  std::optional<pa_sample_spec> spec;
  const Connection* conn = nullptr;
};

void on_source_spec(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* s = static_cast<SourceSpec*>(userdata);
  if (eol == 0 && info) s->spec = info->sample_spec;
  if (eol != 0) s->conn->signal();
}

// One source as the microphone check sees it.
struct SourceKind {
  bool found = false;
  bool monitor = false;
  std::string name;
  std::string shown;
  const Connection* conn = nullptr;
};

void on_source_kind(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* s = static_cast<SourceKind*>(userdata);
  if (eol == 0 && info) {
    s->found = true;
    s->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    s->name = info->name ? info->name : "";
    s->shown = shown_name(info->description, info->name).value_or("?");
  }
  if (eol != 0) s->conn->signal();
}

// One source by name; `found` stays false when the server has none so named.
SourceKind source_named(const Connection& conn, const std::string& name) {
  SourceKind source;
  source.conn = &conn;
  if (!conn.wait(pa_context_get_source_info_by_name(conn.context(), name.c_str(), on_source_kind, &source)))
    source.found = false;
  return source;
}

// The source to record as the microphone: the chosen one while the server
// has it, else the default input when that is a microphone (a headset
// plugged in while the chosen one is away). Never a monitor.
Result<std::string> microphone_source(const Connection& conn, const std::string& chosen) {
  if (SourceKind source = source_named(conn, chosen); source.found && !source.monitor) return chosen;
  const ServerInfo server = SV_TRY(query_server(conn));
  if (server.default_input_id) {
    if (SourceKind source = source_named(conn, *server.default_input_id); source.found && !source.monitor)
      return source.name;
  }
  return fail("nenhum microfone no servidor de som");
}

// The shown name of the source a record stream is on, when that can be the
// microphone; otherwise why not: gone, or a monitor (what the speakers play).
Result<std::string> microphone_of(const Connection& conn, pa_stream* stream) {
  SourceKind source;
  source.conn = &conn;
  const bool answered = conn.wait(pa_context_get_source_info_by_index(
      conn.context(), pa_stream_get_device_index(stream), on_source_kind, &source));
  if (!answered || !source.found) return fail("o microfone saiu do servidor de som");
  if (source.monitor)
    return fail("o microfone saiu e o servidor de som passou a gravação para " + source.shown +
                ", que não é um microfone");
  return source.shown;
}

// ---- what the outputs play (the system audio) ----

// The module that made an output or a stream. A program's stream has a
// client (its owner is then the protocol's module, not one that makes sound).
std::optional<uint32_t> module_of(uint32_t owner, uint32_t client = PA_INVALID_INDEX) {
  if (owner == PA_INVALID_INDEX || client != PA_INVALID_INDEX) return std::nullopt;
  return owner;
}

// The nodes an output or a stream belongs with on PipeWire, whose modules
// and loopbacks are tied only by it.
std::optional<std::string> link_group_of(const pa_proplist* properties) {
  const char* group = properties ? pa_proplist_gets(properties, "node.link-group") : nullptr;
  if (!group || !*group) return std::nullopt;
  return std::string(group);
}

PlayedState::Ties ties_of(uint32_t owner, uint32_t client, const pa_proplist* properties) {
  return PlayedState::Ties{module_of(owner, client),
                           client == PA_INVALID_INDEX ? std::nullopt : std::optional<uint32_t>(client),
                           link_group_of(properties)};
}

// A recorded output's monitor.
struct MonitorOf {
  std::string source;
  std::string shown;  // the output's shown name
  bool mixed = true;
  std::vector<std::string> heard_in{};  // monitors where its sound may be heard (RecordedOutput)
};

struct Played {
  PlayedState state;
  std::map<std::string, MonitorOf> monitors;  // by output id
  const Connection* conn = nullptr;
};

void on_played_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* p = static_cast<Played*>(userdata);
  if (eol != 0 || !info) {
    p->conn->signal();
    return;
  }
  if (!info->name || !info->monitor_source_name) return;
  p->state.outputs.push_back(PlayedState::Output{info->index, info->name, info->monitor_source,
                                                 module_of(info->owner_module), link_group_of(info->proplist)});
  p->monitors[info->name] =
      MonitorOf{info->monitor_source_name, shown_name(info->description, info->name).value_or(info->name)};
}

void on_played_stream(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  auto* p = static_cast<Played*>(userdata);
  if (eol != 0 || !info) {
    p->conn->signal();
    return;
  }
  p->state.streams.push_back(PlayedState::Stream{info->sink, ties_of(info->owner_module, info->client, info->proplist)});
}

void on_played_reader(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
  auto* p = static_cast<Played*>(userdata);
  if (eol != 0 || !info) {
    p->conn->signal();
    return;
  }
  p->state.readers.push_back(
      PlayedState::Reader{info->source, ties_of(info->owner_module, info->client, info->proplist)});
}

// The monitors to record now (recorded_outputs).
Result<std::vector<MonitorOf>> monitors_to_record(const Connection& conn) {
  Played p;
  p.conn = &conn;
  pa_context* c = conn.context();
  if (!conn.wait(pa_context_get_sink_info_list(c, on_played_sink, &p)) ||
      !conn.wait(pa_context_get_sink_input_info_list(c, on_played_stream, &p)) ||
      !conn.wait(pa_context_get_source_output_info_list(c, on_played_reader, &p)))
    return fail(conn.last_error());
  std::vector<MonitorOf> out;
  for (const RecordedOutput& o : recorded_outputs(p.state)) {
    MonitorOf m = p.monitors.at(o.id);
    m.mixed = o.mixed;
    for (const std::string& d : o.heard_in) m.heard_in.push_back(p.monitors.at(d).source);
    out.push_back(std::move(m));
  }
  return out;
}

// ---- record streams ----

struct RecordCallbacks {
  pa_stream_request_cb_t read = nullptr;
  pa_stream_notify_cb_t state = nullptr;
  pa_stream_notify_cb_t moved = nullptr;
  void* userdata = nullptr;
};

// Clears a record stream's callbacks and lets it go. The loop's lock held.
void release(pa_stream* stream) {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

// The server's name, as its answer gives it.
struct ServerName {
  std::string name;
  const Connection* conn = nullptr;
};

void on_server_name(pa_context*, const pa_server_info* info, void* userdata) {
  auto* s = static_cast<ServerName*>(userdata);
  if (info && info->server_name) s->name = info->server_name;
  s->conn->signal();
}

// What the server keeps of a record stream whose client stops reading, told
// by its name: PulseAudio the oldest, PipeWire's server the newest. The
// loop's lock held.
RecordTimeline::Keeping keeping_of(const Connection& conn) {
  ServerName server;
  server.conn = &conn;
  const bool named = conn.wait(pa_context_get_server_info(conn.context(), on_server_name, &server));
  return named && server.name.find("PipeWire") != std::string::npos ? RecordTimeline::Keeping::Newest
                                                                     : RecordTimeline::Keeping::Oldest;
}

// The server's figures for a record stream, just updated; none when it could
// not give them. The loop's thread.
std::optional<RecordTimeline::ServerTiming> server_timing(pa_stream* stream, int success) {
  const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
  if (!info || info->write_index_corrupt || info->read_index_corrupt) return std::nullopt;
  const size_t frame = pa_frame_size(pa_stream_get_sample_spec(stream));
  // The server's clock is the wall clock: the moment it took the figures,
  // less the source's latency (the newest frame in the buffer was recorded
  // that long before), on the steady clock.
  const auto taken = std::chrono::system_clock::time_point(std::chrono::seconds(info->timestamp.tv_sec) +
                                                           std::chrono::microseconds(info->timestamp.tv_usec));
  const auto ago = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::system_clock::now() - taken + std::chrono::microseconds(info->source_usec));
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
  return RecordTimeline::ServerTiming{info->write_index / static_cast<int64_t>(frame),
                                      info->read_index / static_cast<int64_t>(frame),
                                      std::chrono::steady_clock::now() - std::max(ago, decltype(ago)::zero()),
                                      attr ? static_cast<int64_t>(attr->fragsize / frame) : 0};
}

// Asks the server for a record stream's figures when its timeline wants
// them; `on_answer` hands them to it. The loop's lock held.
void follow_timing(pa_stream* stream, RecordTimeline& timeline, pa_stream_success_cb_t on_answer, void* userdata) {
  const auto now = std::chrono::steady_clock::now();
  if (!timeline.wants_timing(now)) return;
  if (pa_operation* op = pa_stream_update_timing_info(stream, on_answer, userdata)) {
    pa_operation_unref(op);
    timeline.asked(now);
  }
}

// Hands on each piece the record stream holds, through its timeline; a hole
// (no data) is time without sound. The loop's lock held.
void read_pieces(pa_stream* stream, RecordTimeline& timeline, const RecordTimeline::HandOn& hand_on) {
  std::vector<std::byte> hole;
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    if (!data) hole.assign(bytes, std::byte{0});
    const auto sound =
        data ? std::span<const std::byte>(static_cast<const std::byte*>(data), bytes) : std::span<const std::byte>(hole);
    timeline.read(sound, std::chrono::steady_clock::now(), hand_on);
    pa_stream_drop(stream);
  }
}

// A record stream on `source`, ready. The loop's lock held.
Result<pa_stream*> open_record(const Connection& conn, const std::string& source, const pa_sample_spec& spec,
                               pa_stream_flags_t flags, const RecordCallbacks& callbacks) {
  pa_stream* stream = pa_stream_new(conn.context(), "Sorvalen recording", &spec, nullptr);
  if (!stream) return fail(conn.last_error());
  pa_stream_set_state_callback(stream, callbacks.state, callbacks.userdata);
  pa_stream_set_read_callback(stream, callbacks.read, callbacks.userdata);
  pa_stream_set_moved_callback(stream, callbacks.moved, callbacks.userdata);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // server defaults, except the fragment size
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
  if (pa_stream_connect_record(stream, source.c_str(), &attr,
                               static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | flags)) < 0) {
    std::string error = conn.last_error();
    release(stream);
    return fail(error);
  }
  const bool settled = conn.wait_until([stream] {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (!settled || pa_stream_get_state(stream) != PA_STREAM_READY) {
    std::string error = conn.last_error();
    release(stream);
    return fail(error);
  }
  return stream;
}

// ---- a record stream that survives what it can ----

enum class Kind { Mic, System };

class Capture {
 public:
  // The stream's bytes, with when their last frame was played where the
  // stream counts it exactly; otherwise they are placed by their arrival.
  using Bytes = std::function<void(std::span<const std::byte>, std::optional<std::chrono::steady_clock::time_point>)>;
  struct Params {
    Kind kind = Kind::Mic;
    std::string source;  // the microphone's source; unused for the system audio
    pa_sample_spec spec{};
    Bytes on_data;
    StreamErrorCallback on_error;
    InputPresenceCallback on_presence;  // the microphone's only
    PulseOptions options;
  };

  static Result<std::unique_ptr<Capture>> open(Params params, bool paused) {
    if (!pa_sample_spec_valid(&params.spec)) return fail("invalid sample specification");
    std::unique_ptr<Capture> c(new Capture(std::move(params)));
    {
      std::lock_guard link(c->m_link_mutex);
      c->m_paused = paused;
      SV_CHECK(c->connect(paused));
    }
    try {
      c->m_supervisor = std::thread([self = c.get()] {
        pthread_setname_np(pthread_self(), self->kind() == Kind::Mic ? "sorvalen-pa-mic" : "sorvalen-pa-sck");
        self->supervise();
      });
    } catch (const std::system_error& e) {
      return fail(Error::from_error_code(e.code()));
    }
    return c;
  }

  ~Capture() {
    {
      std::lock_guard lock(m_event_mutex);
      m_stop = true;
    }
    m_event_cv.notify_all();
    if (m_supervisor.joinable()) m_supervisor.join();
    std::lock_guard link(m_link_mutex);
    close_stream();
  }

  // Hands on what the streams hold of what was recorded up to now: each is
  // asked for the server's figures until what it recorded by then is read
  // and a gap in its reading is placed (for at most kDrainWait), then what
  // it still holds goes on. The recording ends.
  void drain() {
    std::lock_guard link(m_link_mutex);
    if (!m_conn) return;
    Connection::Lock lock(*m_conn);
    const auto now = std::chrono::steady_clock::now();
    auto ready = [](pa_stream* stream) { return stream && pa_stream_get_state(stream) == PA_STREAM_READY; };
    if (ready(m_stream)) {
      m_timeline->finish(now);
      follow_timing(m_stream, *m_timeline, on_mic_timing, this);
    }
    for (auto& m : m_monitors) {
      if (!ready(m->stream)) continue;
      m->timeline.finish(now);
      follow_timing(m->stream, m->timeline, on_monitor_timing, this);
    }
    (void)m_conn->wait_until(
        [&] {
          if (ready(m_stream) && !m_timeline->finished()) return false;
          return std::all_of(m_monitors.begin(), m_monitors.end(),
                             [&](const auto& m) { return !ready(m->stream) || m->timeline.finished(); });
        },
        kDrainWait);
    if (m_stream) {
      m_timeline->flush(mic_hand_on());
      const uint64_t reads = m_reads;
      if (ready(m_stream)) (void)m_conn->wait_until([&] { return m_reads != reads; }, kDrainNextPiece);
    }
    for (auto& m : m_monitors) {
      m->timeline.flush(monitor_hand_on(*m));
      m_mix.hold(m->input, false, std::chrono::steady_clock::now());
    }
    if (!m_monitors.empty()) mix();
  }

  Status set_paused(bool paused) {
    std::lock_guard link(m_link_mutex);
    m_paused = paused;
    if (!m_stream) return {};  // between two connections: the next one opens in this state
    Connection::Lock lock(*m_conn);
    if (!m_conn->wait(pa_stream_cork(m_stream, paused ? 1 : 0, on_stream_success, m_conn.get())))
      return fail(m_conn->last_error());
    return {};
  }

 private:
  explicit Capture(Params params) : m_p(std::move(params)) {}

  Kind kind() const { return m_p.kind; }
  std::string_view tag() const { return m_p.kind == Kind::Mic ? "mic" : "sck"; }

  // A new connection and its streams: the microphone's, corked when paused,
  // or the monitors of the outputs. m_link_mutex held.
  Status connect(bool paused) {
    m_answered = false;
    auto conn = SV_TRY(Connection::open(kClientName, m_p.options.answer_timeout));
    m_answered = true;
    Connection::Lock lock(*conn);
    m_loop = conn->loop();
    m_keeping = keeping_of(*conn);
    if (m_p.kind == Kind::System) {
      m_mix.set_lateness(m_keeping == RecordTimeline::Keeping::Oldest ? Lateness::Delay : Lateness::Loss);
      // Follows the outputs: an output that comes or goes, a stream that
      // starts, moves or ends, a module that starts or stops reading a
      // monitor.
      pa_context_set_subscribe_callback(conn->context(), on_event, this);
      (void)conn->done([&conn](pa_context_success_cb_t cb, void* userdata) {
        return pa_context_subscribe(
            conn->context(),
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
            cb, userdata);
      });
      m_live = true;  // under the loop's lock: callbacks act from here on
      if (auto followed = follow_outputs(*conn); !followed) {
        m_live = false;
        pa_context_set_subscribe_callback(conn->context(), nullptr, nullptr);
        close_monitors();
        return followed;
      }
      m_conn = std::move(conn);
      return {};
    }
    const std::string source = SV_TRY(microphone_source(*conn, m_p.source));
    const auto flags = static_cast<pa_stream_flags_t>(paused ? PA_STREAM_START_CORKED : 0);
    pa_stream* stream = SV_TRY(open_record(*conn, source, m_p.spec, flags, {on_read, on_state, on_moved, this}));
    // A server that has not brought the microphone back yet (a restart)
    // may put the stream on its default source, a monitor: not this time.
    auto mic = microphone_of(*conn, stream);
    if (!mic) {
      release(stream);
      return fail(mic.error());
    }
    m_shown = *mic;
    m_stream = stream;
    m_timeline.reset();
    m_timeline.emplace(m_p.spec.rate, pa_frame_size(&m_p.spec), m_keeping);
    m_mute = false;
    m_live = true;  // under the loop's lock: callbacks act from here on
    m_conn = std::move(conn);
    return {};
  }

  // m_link_mutex held.
  void close_stream() {
    if (m_conn) {
      Connection::Lock lock(*m_conn);
      if (m_timeline) m_timeline->flush(mic_hand_on());  // what it held still goes out
      m_live = false;
      pa_context_set_subscribe_callback(m_conn->context(), nullptr, nullptr);
      if (m_stream) release(m_stream);
      m_stream = nullptr;
      close_monitors();
    }
    m_conn.reset();
  }

  // ---- the system audio: one stream per monitor, mixed ----

  // An output's monitor. Changed under m_link_mutex and the loop's lock;
  // what it delivers goes to the mix on the loop's thread.
  struct Monitor {
    Capture* self = nullptr;
    std::string source;
    std::string shown;
    bool mixed = true;  // its sound goes into the mix; otherwise it is dropped as it comes
    pa_stream* stream = nullptr;
    size_t input = 0;  // its place in the mix
    std::vector<std::string> heard_in{};  // monitors where its sound may be heard, or was heard last
    std::vector<std::string> passed_to{};  // monitors where a program may pass its sound on now
    bool heard = false;  // its sound is heard in one of them (MonitorMatch): left out
    bool compared = false;  // its sound is compared with another's: MonitorMatch gets it
    RecordTimeline timeline;  // where its audio was lost while it was not read
    // Its own client of the server, when the server gave it one: the server
    // serves one client's streams one after another, and the monitors of a
    // desktop with many outputs, read on one client, came up to a tenth of a
    // second late and in bursts, which the mix could not tell from lost
    // time. Closed with the loop's lock held, after its stream.
    std::unique_ptr<Connection> client{};
  };

  // Keeps a stream on the monitor of every output to record (pinned: each
  // belongs to its output): opens those of new outputs, closes those of
  // outputs gone, and marks which are mixed. Fails when nothing is
  // recorded. The loop's lock and m_link_mutex held.
  Status follow_outputs(const Connection& conn) {
    const std::vector<MonitorOf> wanted = SV_TRY(monitors_to_record(conn));
    auto find = [&wanted](const std::string& source) {
      return std::find_if(wanted.begin(), wanted.end(), [&](const MonitorOf& w) { return w.source == source; });
    };
    std::erase_if(m_monitors, [&](const auto& m) {
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(m->stream)) && find(m->source) != wanted.end()) return false;
      release(m->stream);
      m->timeline.flush(monitor_hand_on(*m));
      m_mix.close(m->input);  // what it delivered still goes out
      m_match.forget(m->input);
      return true;
    });
    std::string error = "nenhuma saída de áudio no servidor de som";
    for (const MonitorOf& w : wanted) {
      auto open = std::find_if(m_monitors.begin(), m_monitors.end(),
                               [&w](const auto& m) { return m->source == w.source; });
      if (open != m_monitors.end()) {
        Monitor& m = **open;
        m.mixed = w.mixed;
        m.passed_to = w.heard_in;
        // Where its sound is heard it is judged until its sound is missing
        // there, even once no program shows that it passes it on (one that
        // was killed): only then is it known from where on to mix it again.
        if (m.heard) {
          for (const std::string& source : w.heard_in)
            if (std::find(m.heard_in.begin(), m.heard_in.end(), source) == m.heard_in.end())
              m.heard_in.push_back(source);
        } else {
          m.heard_in = w.heard_in;
        }
        m_mix.set_mixed(m.input, m.mixed);
        continue;
      }
      auto m = std::make_unique<Monitor>(Monitor{this, w.source, w.shown, w.mixed, nullptr, 0, w.heard_in, w.heard_in,
                                                 false, false,
                                                 RecordTimeline(m_p.spec.rate, pa_frame_size(&m_p.spec), m_keeping)});
      auto client = conn.open_beside(kClientName);  // on the shared one if the server refuses another
      auto opened = open_record(client ? **client : conn, w.source, m_p.spec, PA_STREAM_DONT_MOVE,
                                {on_monitor_read, on_monitor_state, nullptr, m.get()});
      if (!opened) {
        error = "a saída " + w.shown + ": " + opened.error().full();
        diag::log(tag(), "não consegui gravar " + error);
        continue;
      }
      m->stream = *opened;
      if (client) m->client = std::move(*client);
      m->input = m_mix.open(w.mixed, std::chrono::steady_clock::now());
      m_monitors.push_back(std::move(m));
    }
    mix();  // what closed monitors delivered goes out once nothing waits for it
    // Only the sound of outputs that a program may pass on, and of those it
    // plays on, is compared: it starts with the program.
    for (auto& m : m_monitors) {
      const bool compared =
          !m->heard_in.empty() || std::any_of(m_monitors.begin(), m_monitors.end(), [&m](const auto& o) {
            return std::find(o->heard_in.begin(), o->heard_in.end(), m->source) != o->heard_in.end();
          });
      if (m->compared && !compared) m_match.forget(m->input);
      m->compared = compared;
    }
    if (m_monitors.empty()) return fail(error);
    log_mixed();
    return {};
  }

  // Says which outputs are mixed when that changed. The loop's lock held.
  void log_mixed() {
    std::vector<std::string> shown;
    for (const auto& m : m_monitors)
      if (m->mixed && !m->heard) shown.push_back(m->shown);
    if (shown == m_mixed) return;
    std::string list;
    for (const auto& name : shown) list += (list.empty() ? "" : ", ") + name;
    diag::log(tag(), (shown.size() == 1 ? "gravando a saída " : "gravando as saídas ") + list);
    m_mixed = std::move(shown);
  }

  // An output whose sound a program may pass on is left out of the mix
  // while its sound is heard where that program plays, and mixed again as
  // soon as it is not, with what it played since its sound was last shown
  // heard there. Not where that output is itself left out so: a sound
  // passed round in a circle would be lost. Where it was heard before, the
  // mix holds its frames by the reach of a finding at that delay, so that
  // the first sound passed on again is not mixed twice. The loop's lock
  // held.
  void judge_passed_on() {
    bool changed = false;
    for (auto& m : m_monitors) {
      if (m->heard_in.empty()) {
        m_mix.may_be_heard(m->input, std::nullopt);  // no program to pass it on: nothing held
        continue;
      }
      bool heard = false;
      std::optional<std::chrono::steady_clock::time_point> until;  // where it was shown heard up to
      std::optional<std::chrono::microseconds> reach;  // of a finding at a delay already measured
      for (const std::string& source : m->heard_in) {
        auto there = std::find_if(m_monitors.begin(), m_monitors.end(),
                                  [&source](const auto& d) { return d->source == source; });
        if (there == m_monitors.end() || (*there)->heard) continue;
        heard = m_match.heard(m->input, (*there)->input) || heard;
        if (const auto shown = m_match.heard_until(m->input, (*there)->input)) until = std::max(until, shown);
        if (const auto r = m_match.reach(m->input, (*there)->input)) reach = std::max(reach, r);
      }
      if (m->mixed) m_mix.may_be_heard(m->input, heard ? std::nullopt : reach);
      if (m->mixed && heard) m_mix.heard_elsewhere(m->input, *until);
      if (heard == m->heard) continue;
      if (m->mixed && !heard) m_mix.heard_no_longer(m->input, until);
      m->heard = heard;
      if (!m->heard) m->heard_in = m->passed_to;
      changed = true;
    }
    if (changed) log_mixed();
  }

  // The loop's lock held.
  void close_monitors() {
    for (auto& m : m_monitors) {
      release(m->stream);
      m->timeline.flush(monitor_hand_on(*m));
      m_match.forget(m->input);
    }
    m_monitors.clear();
    m_mixed.clear();
    pass_on(m_mix.flush());  // what they delivered still goes out
  }

  // Where the mix placed the frames is when they were played: on a server
  // that keeps what its clients do not read (PulseAudio) each monitor's
  // frames follow each other exactly, and on one that loses time for them
  // (PipeWire) the mix puts the time a monitor lost where it lost it. A loop
  // served late (a busy machine) or a wait for the slowest monitor shifts
  // nothing. Not when they went out longer than the mix waits for a monitor
  // after they were played: time the server could not keep and nothing
  // placed (an output that was suspended, a server that stalled) is then
  // judged by their arrival.
  void pass_on(const std::vector<float>& values) {
    if (values.empty()) return;
    std::optional<std::chrono::steady_clock::time_point> played;
    const auto until = m_mix.passed_until();
    if (std::chrono::steady_clock::now() - until <= std::chrono::microseconds(kMixWaitUsec)) played = until;
    m_p.on_data(std::as_bytes(std::span<const float>(values)), played);
  }

  // The loop's lock held.
  void mix() { pass_on(m_mix.take(std::chrono::steady_clock::now())); }

  // Hands what a monitor read on to the mix (and to the comparison), what
  // the server could not keep as time without sound.
  RecordTimeline::HandOn monitor_hand_on(Monitor& m) {
    return [this, &m](std::span<const std::byte> sound, uint64_t lost) {
      const auto now = std::chrono::steady_clock::now();
      if (lost > 0) log_lost(m.shown, lost);
      const std::span<const float> values(reinterpret_cast<const float*>(sound.data()), sound.size() / sizeof(float));
      const size_t hole = static_cast<size_t>(lost) * m_p.spec.channels;
      m_mix.deliver(m.input, values, hole, now);
      if (m.compared) m_match.deliver(m.input, values, hole, now);
    };
  }

  static void on_monitor_read(pa_stream* stream, size_t, void* userdata) {
    auto* m = static_cast<Monitor*>(userdata);
    read_pieces(stream, m->timeline, m->self->monitor_hand_on(*m));
    m->self->m_mix.hold(m->input, m->timeline.holding(), std::chrono::steady_clock::now());
    follow_timing(stream, m->timeline, on_monitor_timing, m->self);
    if (m->self->m_live) {
      m->self->judge_passed_on();
      m->self->mix();
    }
    pa_threaded_mainloop_signal(m->self->m_loop, 0);  // a drain waits for it
  }

  // The answer goes to the monitor by its stream: a stream let go still
  // gets the answers it asked for (until the server has deleted it), and
  // its monitor may be gone by then.
  static void on_monitor_timing(pa_stream* stream, int success, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    const auto m = std::find_if(self->m_monitors.begin(), self->m_monitors.end(),
                                [stream](const auto& each) { return each->stream == stream; });
    if (m == self->m_monitors.end()) return;
    (*m)->timeline.answered(server_timing(stream, success), self->monitor_hand_on(**m));
    self->m_mix.hold((*m)->input, (*m)->timeline.holding(), std::chrono::steady_clock::now());
    if (self->m_live) {
      self->judge_passed_on();
      self->mix();
    }
    pa_threaded_mainloop_signal(self->m_loop, 0);  // a drain waits for it
  }

  static void on_monitor_state(pa_stream* stream, void* userdata) {
    Capture* self = static_cast<Monitor*>(userdata)->self;
    if (self->m_live && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      const bool server_gone = !PA_CONTEXT_IS_GOOD(pa_context_get_state(pa_stream_get_context(stream)));
      self->post(server_gone ? &Events::server_lost : &Events::changed);  // an output that went away
    }
    pa_threaded_mainloop_signal(self->m_loop, 0);
  }

  // ---- the loop's thread ----

  static void on_read(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    ++self->m_reads;
    read_pieces(stream, *self->m_timeline, self->mic_hand_on());
    follow_timing(stream, *self->m_timeline, on_mic_timing, self);
    pa_threaded_mainloop_signal(self->m_loop, 0);  // a drain waits for it
  }

  // Hands what the microphone read on, what the server could not keep as
  // silence.
  RecordTimeline::HandOn mic_hand_on() {
    return [this](std::span<const std::byte> sound, uint64_t lost) {
      if (lost > 0) log_lost(m_shown, lost);
      if (!m_live) return;
      hand_on_silence(static_cast<size_t>(lost) * pa_frame_size(&m_p.spec));
      hand_on(sound);
    };
  }

  // "Speaker: 2.45 s que o servidor de som não guardou; …" (what a stream lost).
  void log_lost(const std::string& shown, uint64_t frames) const {
    char line[160];
    std::snprintf(line, sizeof line, "%.2f s que o servidor de som não guardou; gravados como silêncio após o que ele guardou",
                  static_cast<double>(frames) / m_p.spec.rate);
    diag::log(tag(), shown + ": " + line);
  }

  // An answer for a stream let go is not the current one's.
  static void on_mic_timing(pa_stream* stream, int success, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    if (stream != self->m_stream) return;  // the current stream has its timeline
    self->m_timeline->answered(server_timing(stream, success), self->mic_hand_on());
    pa_threaded_mainloop_signal(self->m_loop, 0);  // a drain waits for it
  }

  // The microphone's bytes; silence while a move is checked (its time is
  // kept, its sound is not). The loop's thread.
  void hand_on(std::span<const std::byte> bytes) {
    if (bytes.empty()) return;
    if (m_mute) {
      hand_on_silence(bytes.size());
    } else {
      m_p.on_data(bytes, std::nullopt);
    }
  }
  void hand_on_silence(size_t bytes) {
    // In pieces of a few seconds, as the stream's own come in pieces: a
    // long loss takes few of the capture's queue places.
    const size_t most = 4 * pa_bytes_per_second(&m_p.spec);
    while (bytes > 0) {
      std::vector<std::byte> zeros(std::min(bytes, most));
      m_p.on_data(zeros, std::nullopt);
      bytes -= zeros.size();
    }
  }

  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    if (self->m_live && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      const bool server_gone = !PA_CONTEXT_IS_GOOD(pa_context_get_state(pa_stream_get_context(stream)));
      self->post(server_gone ? &Events::server_lost : &Events::stream_lost);
    }
    pa_threaded_mainloop_signal(self->m_loop, 0);
  }

  static void on_moved(pa_stream*, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    if (!self->m_live) return;
    if (self->kind() == Kind::Mic) {
      self->m_mute = true;  // until the new source is known to be a microphone
      self->post(&Events::moved);
    } else {
      self->post(&Events::changed);
    }
  }

  static void on_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    if (self->m_live) self->post(&Events::changed);
  }

  // ---- the supervisor's thread ----

  struct Events {
    bool server_lost = false;
    bool stream_lost = false;
    bool moved = false;
    bool changed = false;
    bool any() const { return server_lost || stream_lost || moved || changed; }
  };

  void post(bool Events::*flag) {
    {
      std::lock_guard lock(m_event_mutex);
      m_events.*flag = true;
    }
    m_event_cv.notify_all();
  }

  // Waits for the pause; true when the stream is being released meanwhile.
  bool pause_or_stop(std::chrono::milliseconds pause) {
    std::unique_lock lock(m_event_mutex);
    return m_event_cv.wait_for(lock, pause, [this] { return m_stop; });
  }

  void supervise() {
    for (;;) {
      Events events;
      {
        std::unique_lock lock(m_event_mutex);
        m_event_cv.wait(lock, [this] { return m_stop || m_events.any(); });
        if (m_stop) return;
        events = std::exchange(m_events, Events{});
      }
      if (m_ended) continue;
      if (events.server_lost || (events.stream_lost && kind() == Kind::System)) {
        recover(events.server_lost);
      } else if (events.stream_lost) {
        await_microphone();
      } else if (events.moved) {
        check_microphone();
      } else if (events.changed) {
        follow_output();
      }
    }
  }

  // Reconnects and reopens with bounded tries.
  void recover(bool server_gone) {
    const auto lost_at = std::chrono::steady_clock::now();
    {
      std::lock_guard link(m_link_mutex);
      close_stream();
    }
    diag::log(tag(), server_gone ? "servidor de som perdido; reconectando" : "gravação perdida; reabrindo");
    std::string last_error;
    bool answered = false;  // the last try reached the server
    for (int attempt = 1; attempt <= m_p.options.reconnect_tries; ++attempt) {
      if (pause_or_stop(m_p.options.reconnect_pause)) return;
      std::lock_guard link(m_link_mutex);
      if (auto opened = connect(m_paused); !opened) {
        last_error = opened.error().full();
        answered = m_answered;
        continue;
      }
      // The capture keeps its file at the recording's time: the time missed
      // becomes silence there.
      char line[160];
      std::snprintf(line, sizeof line, "reconectado (tentativa %d) após %.1f s sem áudio", attempt,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_at).count());
      diag::log(tag(), line);
      return;
    }
    // The server is back and the microphone is not: wait for it.
    if (kind() == Kind::Mic && answered) {
      await_microphone();
      return;
    }
    end(server_lost(last_error));
  }

  std::string server_lost(const std::string& last_error) const {
    return "servidor de som perdido; " + std::to_string(m_p.options.reconnect_tries) +
           " tentativas de reconexão falharam: " + last_error;
  }

  // The microphone's stream was moved: another microphone goes on; on a
  // monitor (what the speakers play) the microphone is away.
  void check_microphone() {
    {
      std::lock_guard link(m_link_mutex);
      if (!m_stream) return;
      Connection::Lock lock(*m_conn);
      if (auto mic = microphone_of(*m_conn, m_stream); mic) {
        m_mute = false;
        m_shown = *mic;
        diag::log(tag(), "gravação movida para o microfone " + *mic);
        return;
      }
    }
    await_microphone();
  }

  // The microphone went away and no other took its place (its stream was
  // moved to a monitor, or ended): nothing is recorded, the capture's time
  // keeper writes the silence, until a microphone is back: the chosen one,
  // or the default input when that is another microphone, asked for after
  // every reconnection pause for as long as the recording runs. A server
  // that stops answering meanwhile ends the stream after the tries.
  void await_microphone() {
    {
      std::lock_guard link(m_link_mutex);
      close_stream();
    }
    diag::log(tag(), "microfone ausente; gravando silêncio até um microfone voltar");
    if (m_p.on_presence) m_p.on_presence(InputPresence::Lost);
    std::string last_error;
    int unanswered = 0;
    while (unanswered < m_p.options.reconnect_tries) {
      if (pause_or_stop(m_p.options.reconnect_pause)) return;
      std::lock_guard link(m_link_mutex);
      if (auto opened = connect(m_paused); !opened) {
        last_error = opened.error().full();
        unanswered = m_answered ? 0 : unanswered + 1;
        continue;
      }
      diag::log(tag(), "microfone de volta: " + m_shown);
      if (m_p.on_presence) m_p.on_presence(InputPresence::Back);
      return;
    }
    end(server_lost(last_error));
  }

  // The outputs changed: records the monitors of those there now. A server
  // that went away meanwhile is reconnected.
  void follow_output() {
    {
      std::lock_guard link(m_link_mutex);
      if (!m_conn) return;
      Connection::Lock lock(*m_conn);
      auto followed = follow_outputs(*m_conn);
      if (followed) return;
      if (PA_CONTEXT_IS_GOOD(pa_context_get_state(m_conn->context()))) {
        diag::log(tag(), "nada a gravar por enquanto: " + followed.error().full());  // the next change tells
        return;
      }
    }
    recover(true);
  }

  // The stream ends for good; the owner learns it through the error callback.
  void end(const std::string& text) {
    {
      std::lock_guard link(m_link_mutex);
      close_stream();
    }
    m_ended = true;
    if (m_p.on_error) m_p.on_error(text);
  }

  Params m_p;

  // m_conn, m_stream and m_paused; taken by the owner's calls and the
  // supervisor, never on the loop's thread.
  std::mutex m_link_mutex;
  std::unique_ptr<Connection> m_conn;
  pa_stream* m_stream = nullptr;                     // the microphone's
  std::optional<RecordTimeline> m_timeline;          // the microphone stream's (none for the system audio); the loop's thread
  uint64_t m_reads = 0;                              // the microphone stream's reads; the loop's lock held
  RecordTimeline::Keeping m_keeping{};               // what the current server keeps of an unread stream
  std::vector<std::unique_ptr<Monitor>> m_monitors;  // the system audio's
  MonitorMix m_mix{m_p.spec.channels, m_p.spec.rate, std::chrono::microseconds(kMixWaitUsec),
                   std::chrono::microseconds(kMixBehindUsec)};
  MonitorMatch m_match{m_p.spec.channels, m_p.spec.rate};
  bool m_paused = true;
  bool m_answered = false;  // the last connect() reached the server
  std::string m_shown;      // the microphone recorded (its shown name)
  std::vector<std::string> m_mixed;  // the outputs the system audio was last said to record

  std::atomic<pa_threaded_mainloop*> m_loop{nullptr};  // the current connection's; set before its stream exists
  std::atomic<bool> m_live{false};          // the callbacks' stream is the current one
  std::atomic<bool> m_mute{false};          // a microphone move being checked: deliver silence

  std::mutex m_event_mutex;
  std::condition_variable m_event_cv;
  Events m_events;
  bool m_stop = false;
  bool m_ended = false;  // the supervisor's own
  std::thread m_supervisor;
};

class PulseInput final : public InputStream {
 public:
  explicit PulseInput(std::unique_ptr<Capture> capture) : m_capture(std::move(capture)) {}
  Status play() override { return m_capture->set_paused(false); }
  Status pause() override { return m_capture->set_paused(true); }
  void drain() override { m_capture->drain(); }

 private:
  std::unique_ptr<Capture> m_capture;
};

// The played sound as float32 stereo at 48,000 Hz, so the system audio
// file's rate is the rate the server delivers.
class PulseSystemAudio final : public SystemAudioStream {
 public:
  PulseSystemAudio(SampleHandler handler, StreamErrorCallback on_error, PulseOptions options)
      : m_handler(std::move(handler)), m_on_error(std::move(on_error)), m_options(options) {}

  Status start() override {
    Capture::Params params;
    params.kind = Kind::System;
    params.spec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    params.on_data = [handler = m_handler](std::span<const std::byte> data,
                                           std::optional<std::chrono::steady_clock::time_point> played_until) {
      AudioBufferList buffer;
      buffer.played_until = played_until;
      buffer.planes.push_back(AudioPlane{2, std::vector<float>(data.size() / sizeof(float))});
      std::memcpy(buffer.planes[0].samples.data(), data.data(), buffer.planes[0].samples.size() * sizeof(float));
      handler(std::move(buffer));
    };
    params.on_error = m_on_error;
    params.options = m_options;
    m_capture = SV_TRY(Capture::open(std::move(params), false));
    return {};
  }

  Status stop() override {
    if (m_capture) m_capture->drain();
    m_capture.reset();
    return {};
  }

 private:
  SampleHandler m_handler;
  StreamErrorCallback m_on_error;
  PulseOptions m_options;
  std::unique_ptr<Capture> m_capture;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  explicit PulseAudioSystem(PulseOptions options) : m_options(options) {}

  Result<DeviceSnapshot> devices() override {
    auto conn = SV_TRY(Connection::open(kClientName, m_options.answer_timeout));
    Connection::Lock lock(*conn);
    Listing l;
    l.conn = conn.get();
    l.server = SV_TRY(query_server(*conn));
    if (!conn->wait(pa_context_get_source_info_list(conn->context(), on_source, &l))) return fail(conn->last_error());
    if (!conn->wait(pa_context_get_sink_info_list(conn->context(), on_sink, &l))) return fail(conn->last_error());
    l.snapshot.default_input_id = l.server.default_input_id;
    l.snapshot.default_output_id = l.server.default_output_id;
    return l.snapshot;
  }

  Result<ServerInfo> server_info() override {
    auto conn = SV_TRY(Connection::open(kClientName, m_options.answer_timeout));
    Connection::Lock lock(*conn);
    return query_server(*conn);
  }

  Result<InputConfig> default_input_config(const AudioDevice& device) override {
    auto conn = SV_TRY(Connection::open(kClientName, m_options.answer_timeout));
    Connection::Lock lock(*conn);
    SourceSpec s;
    s.conn = conn.get();
    if (!conn->wait(pa_context_get_source_info_by_name(conn->context(), device.id.c_str(), on_source_spec, &s)) ||
        !s.spec)
      return fail(conn->last_error());
    InputConfig config;
    config.channels = s.spec->channels;
    config.sample_rate = s.spec->rate;
    // 16-bit sources are read as they are; any other format is converted by
    // the server to 32-bit float.
    if (s.spec->format == PA_SAMPLE_S16LE) {
      config.format = SampleFormat::I16;
      config.format_name = "i16";
    } else {
      config.format = SampleFormat::F32;
      config.format_name = "f32";
    }
    return config;
  }

  Result<std::unique_ptr<InputStream>> open_input(const AudioDevice& device, const InputConfig& config,
                                                  InputDataCallback on_data, StreamErrorCallback on_error,
                                                  InputPresenceCallback on_presence) override {
    Capture::Params params;
    params.kind = Kind::Mic;
    params.source = device.id;
    params.spec.rate = config.sample_rate;
    params.spec.channels = static_cast<uint8_t>(config.channels);
    switch (config.format) {
      case SampleFormat::I16: params.spec.format = PA_SAMPLE_S16LE; break;
      case SampleFormat::F32: params.spec.format = PA_SAMPLE_FLOAT32LE; break;
      default: return fail("sample format " + config.format_name + " has no PulseAudio equivalent");
    }
    if (config.channels > PA_CHANNELS_MAX) return fail("too many channels");
    params.on_data = [on_data = std::move(on_data)](std::span<const std::byte> data,
                                                    std::optional<std::chrono::steady_clock::time_point>) {
      on_data(data);
    };
    params.on_error = std::move(on_error);
    params.on_presence = std::move(on_presence);
    params.options = m_options;
    auto capture = SV_TRY(Capture::open(std::move(params), true));
    return std::unique_ptr<InputStream>(std::make_unique<PulseInput>(std::move(capture)));
  }

  Result<std::unique_ptr<SystemAudioStream>> open_system_audio(SampleHandler on_buffer,
                                                               StreamErrorCallback on_error) override {
    return std::unique_ptr<SystemAudioStream>(
        std::make_unique<PulseSystemAudio>(std::move(on_buffer), std::move(on_error), m_options));
  }

 private:
  PulseOptions m_options;
};

}  // namespace

std::shared_ptr<AudioSystem> make_pulse_audio_system(PulseOptions options) {
  return std::make_shared<PulseAudioSystem>(options);
}

std::shared_ptr<AudioSystem> make_system_audio_system() { return make_pulse_audio_system(); }

}  // namespace sorvalen::platform
