#include "platform/linux/pulse_audio_system.h"

#include <cstring>

#include "platform/linux/pulse_connection.h"

namespace sorvalen::platform {
namespace {

using pulse::Connection;

constexpr const char* kClientName = "Sorvalen";
constexpr pa_usec_t kFragmentUsec = 20'000;  // callbacks about every 20 ms

// A record stream on its own connection. Data arrives on the loop's thread.
class RecordStream {
 public:
  using Bytes = std::function<void(std::span<const std::byte>)>;

  static Result<std::unique_ptr<RecordStream>> open(const std::string& source, const pa_sample_spec& spec,
                                                    bool start_paused, Bytes on_data,
                                                    StreamErrorCallback on_error) {
    if (!pa_sample_spec_valid(&spec)) return fail("invalid sample specification");
    auto conn = SV_TRY(Connection::open(kClientName));
    std::unique_ptr<RecordStream> s(new RecordStream(std::move(conn), std::move(on_data), std::move(on_error)));
    Connection::Lock lock(*s->m_conn);
    s->m_stream = pa_stream_new(s->m_conn->context(), "Sorvalen recording", &spec, nullptr);
    if (!s->m_stream) return fail(s->m_conn->last_error());
    pa_stream_set_state_callback(s->m_stream, on_state, s.get());
    pa_stream_set_read_callback(s->m_stream, on_read, s.get());
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // server defaults, except the fragment size
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                (start_paused ? PA_STREAM_START_CORKED : 0));
    if (pa_stream_connect_record(s->m_stream, source.c_str(), &attr, flags) < 0)
      return fail(s->m_conn->last_error());
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(s->m_stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return fail(s->m_conn->last_error());
      pa_threaded_mainloop_wait(s->m_conn->loop());
    }
    s->m_ready = true;
    return s;
  }

  ~RecordStream() {
    if (m_stream) {
      Connection::Lock lock(*m_conn);
      m_closing = true;
      pa_stream_set_read_callback(m_stream, nullptr, nullptr);
      pa_stream_set_state_callback(m_stream, nullptr, nullptr);
      pa_stream_disconnect(m_stream);
      pa_stream_unref(m_stream);
      m_stream = nullptr;
    }
    m_conn.reset();
  }

  Status cork(bool paused) {
    Connection::Lock lock(*m_conn);
    if (!m_conn->wait(pa_stream_cork(m_stream, paused ? 1 : 0, on_success, this)))
      return fail(m_conn->last_error());
    return {};
  }

 private:
  RecordStream(std::unique_ptr<Connection> conn, Bytes on_data, StreamErrorCallback on_error)
      : m_conn(std::move(conn)), m_on_data(std::move(on_data)), m_on_error(std::move(on_error)) {}

  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->m_ready && !self->m_closing && !PA_STREAM_IS_GOOD(state) && self->m_on_error)
      self->m_on_error(self->m_conn->last_error());
    self->m_conn->signal();
  }

  static void on_success(pa_stream*, int, void* userdata) {
    static_cast<RecordStream*>(userdata)->m_conn->signal();
  }

  static void on_read(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data) in the record buffer is skipped.
      if (data) self->m_on_data(std::span<const std::byte>(static_cast<const std::byte*>(data), bytes));
      pa_stream_drop(stream);
    }
  }

  std::unique_ptr<Connection> m_conn;
  pa_stream* m_stream = nullptr;
  Bytes m_on_data;
  StreamErrorCallback m_on_error;
  bool m_ready = false;
  bool m_closing = false;
};

class PulseInput final : public InputStream {
 public:
  explicit PulseInput(std::unique_ptr<RecordStream> stream) : m_stream(std::move(stream)) {}
  Status play() override { return m_stream->cork(false); }
  Status pause() override { return m_stream->cork(true); }

 private:
  std::unique_ptr<RecordStream> m_stream;
};

// The default sink's monitor as float32 stereo at 48,000 Hz, so the system
// audio file's rate is the rate the server delivers.
class PulseSystemAudio final : public SystemAudioStream {
 public:
  explicit PulseSystemAudio(SampleHandler handler) : m_handler(std::move(handler)) {}

  Status start() override {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    auto on_data = [handler = m_handler](std::span<const std::byte> data) {
      AudioBufferList buffer;
      buffer.planes.push_back(AudioPlane{2, std::vector<float>(data.size() / sizeof(float))});
      std::memcpy(buffer.planes[0].samples.data(), data.data(), buffer.planes[0].samples.size() * sizeof(float));
      handler(std::move(buffer));
    };
    auto stream = RecordStream::open("@DEFAULT_MONITOR@", spec, false, on_data, nullptr);
    if (!stream) return fail(stream.error());
    m_stream = std::move(*stream);
    return {};
  }

  Status stop() override {
    m_stream.reset();
    return {};
  }

 private:
  SampleHandler m_handler;
  std::unique_ptr<RecordStream> m_stream;
};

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

std::optional<std::string> shown_name(const char* description, const char* name) {
  if (description && *description) return std::string(description);
  if (name && *name) return std::string(name);
  return std::nullopt;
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
  if (!conn.wait(pa_context_get_server_info(conn.context(), on_server_info, &l)))
    return fail(conn.last_error());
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

class PulseAudioSystem final : public AudioSystem {
 public:
  Result<DeviceSnapshot> devices() override {
    auto conn = SV_TRY(Connection::open(kClientName));
    Connection::Lock lock(*conn);
    Listing l;
    l.conn = conn.get();
    l.server = SV_TRY(query_server(*conn));
    if (!conn->wait(pa_context_get_source_info_list(conn->context(), on_source, &l)))
      return fail(conn->last_error());
    if (!conn->wait(pa_context_get_sink_info_list(conn->context(), on_sink, &l)))
      return fail(conn->last_error());
    l.snapshot.default_input_id = l.server.default_input_id;
    l.snapshot.default_output_id = l.server.default_output_id;
    return l.snapshot;
  }

  Result<ServerInfo> server_info() override {
    auto conn = SV_TRY(Connection::open(kClientName));
    Connection::Lock lock(*conn);
    return query_server(*conn);
  }

  Result<InputConfig> default_input_config(const AudioDevice& device) override {
    auto conn = SV_TRY(Connection::open(kClientName));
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
                                                  InputDataCallback on_data,
                                                  StreamErrorCallback on_error) override {
    pa_sample_spec spec{};
    spec.rate = config.sample_rate;
    spec.channels = static_cast<uint8_t>(config.channels);
    switch (config.format) {
      case SampleFormat::I16: spec.format = PA_SAMPLE_S16LE; break;
      case SampleFormat::F32: spec.format = PA_SAMPLE_FLOAT32LE; break;
      default: return fail("sample format " + config.format_name + " has no PulseAudio equivalent");
    }
    if (config.channels > PA_CHANNELS_MAX) return fail("too many channels");
    auto stream = SV_TRY(RecordStream::open(device.id, spec, true, std::move(on_data), std::move(on_error)));
    return std::unique_ptr<InputStream>(std::make_unique<PulseInput>(std::move(stream)));
  }

  Result<std::unique_ptr<SystemAudioStream>> open_system_audio(SampleHandler on_buffer) override {
    return std::unique_ptr<SystemAudioStream>(std::make_unique<PulseSystemAudio>(std::move(on_buffer)));
  }
};

}  // namespace

std::shared_ptr<AudioSystem> make_pulse_audio_system() { return std::make_shared<PulseAudioSystem>(); }

std::shared_ptr<AudioSystem> make_system_audio_system() { return make_pulse_audio_system(); }

}  // namespace sorvalen::platform
