// The playback router's sound server on Linux: one long-lived connection
// subscribed to playback-stream, output and server events; the outputs,
// the playback streams with the process their client named
// (application.process.id), the default output, and moves of a stream to
// another output. Under PipeWire the move goes through pipewire-pulse, which
// records it as the stream's target, so the session manager keeps it there.
#include <mutex>

#include "platform/linux/pulse_connection.h"
#include "platform/playback_route.h"

namespace sorvalen::platform {
namespace {

using pulse::Connection;

constexpr const char* kClientName = "Sorvalen playback routing";

struct Query {
  const Connection* conn = nullptr;
  PlaybackState state;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (info && info->default_sink_name && *info->default_sink_name) q->state.default_sink = info->default_sink_name;
  q->conn->signal();
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol != 0 || !info) {
    q->conn->signal();
    return;
  }
  if (!info->name) return;
  PlaybackSink sink{info->index, info->name, std::nullopt};
  if (info->description && *info->description) sink.name = info->description;
  q->state.sinks.push_back(std::move(sink));
}

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol != 0 || !info) {
    q->conn->signal();
    return;
  }
  q->state.streams.push_back(PlaybackStream{info->index, info->sink, pulse::process_id(info->proplist)});
}

class PulsePlaybackServer final : public PlaybackServer {
 public:
  ~PulsePlaybackServer() override { drop(); }

  Status connect(std::function<void()> on_change) override {
    drop();
    auto conn = SV_TRY(Connection::open(kClientName));
    std::lock_guard guard(m_mutex);
    m_on_change = std::move(on_change);
    m_loop = conn->loop();
    Connection::Lock lock(*conn);
    pa_context_set_state_callback(conn->context(), on_state, this);
    pa_context_set_subscribe_callback(conn->context(), on_event, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    const bool subscribed = conn->done([&conn, mask](pa_context_success_cb_t cb, void* userdata) {
      return pa_context_subscribe(conn->context(), mask, cb, userdata);
    });
    if (!subscribed) {
      std::string error = conn->last_error();
      pa_context_set_state_callback(conn->context(), nullptr, nullptr);
      pa_context_set_subscribe_callback(conn->context(), nullptr, nullptr);
      return fail(error);
    }
    m_conn = std::move(conn);
    return {};
  }

  Result<PlaybackState> state() override {
    std::lock_guard guard(m_mutex);
    if (!m_conn) return fail("sem conexão com o servidor de som");
    Query q;
    q.conn = m_conn.get();
    Connection::Lock lock(*m_conn);
    pa_context* c = m_conn->context();
    if (!m_conn->wait(pa_context_get_server_info(c, on_server_info, &q)) ||
        !m_conn->wait(pa_context_get_sink_info_list(c, on_sink, &q)) ||
        !m_conn->wait(pa_context_get_sink_input_info_list(c, on_sink_input, &q)))
      return fail(m_conn->last_error());
    return std::move(q.state);
  }

  Status move(uint32_t stream, uint32_t sink) override {
    std::lock_guard guard(m_mutex);
    if (!m_conn) return fail("sem conexão com o servidor de som");
    Connection::Lock lock(*m_conn);
    const bool moved = m_conn->done([this, stream, sink](pa_context_success_cb_t cb, void* userdata) {
      return pa_context_move_sink_input_by_index(m_conn->context(), stream, sink, cb, userdata);
    });
    if (!moved) return fail(m_conn->last_error());
    return {};
  }

 private:
  // Closes the connection; its callbacks are cleared first (they run on the
  // loop's thread with the loop's lock held).
  void drop() {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard guard(m_mutex);
      conn = std::move(m_conn);
    }
    if (!conn) return;
    {
      Connection::Lock lock(*conn);
      pa_context_set_subscribe_callback(conn->context(), nullptr, nullptr);
      pa_context_set_state_callback(conn->context(), nullptr, nullptr);
    }
  }

  // ---- the loop's thread ----
  static void on_state(pa_context* c, void* userdata) {
    auto* self = static_cast<PulsePlaybackServer*>(userdata);
    pa_threaded_mainloop_signal(self->m_loop, 0);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && self->m_on_change) self->m_on_change();
  }
  static void on_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
    auto* self = static_cast<PulsePlaybackServer*>(userdata);
    if (self->m_on_change) self->m_on_change();
  }

  std::mutex m_mutex;  // m_conn; never taken on the loop's thread
  std::unique_ptr<Connection> m_conn;
  // The current connection's; set before its callbacks are installed.
  std::function<void()> m_on_change;
  pa_threaded_mainloop* m_loop = nullptr;
};

}  // namespace

std::shared_ptr<PlaybackServer> make_system_playback_server() { return std::make_shared<PulsePlaybackServer>(); }

}  // namespace sorvalen::platform
