/*
 * Runs the one recording a CaptureControl can hold, from choosing devices to collecting each
 * channel's result. start holds m_capture while it brings up the microphone and then the system
 * audio, each on its own thread, and keeps their control ends in m_state; one failed channel is
 * reported in the result while the other records on. stop moves that state out under the same lock
 * and then waits without it. A stop called during a start therefore blocks until the start is
 * over, and then ends what it started.
 */
#include "capture/capture.h"

#include "base/clock.h"
#include "base/diag.h"
#include "base/paths.h"
#include "base/texts.h"
#include "base/unicode.h"
#include "capture/devices.h"
#include "capture/mic.h"
#include "capture/system_audio.h"

namespace sorvalen::audio {
namespace {

// The name is lower-cased because the hints are, and a hint may sit anywhere in it: "Built-in
// Audio" matches "built-in".
bool has_hint(const std::string& name) {
  const std::string l = unicode::to_lower(name);
  for (std::string_view hint : MIC_NAME_HINTS)
    if (l.find(hint) != std::string::npos) return true;
  return false;
}

// Waits for a starting thread's report and turns it into the channel's control.
Result<CaptureChannel> await_start(ControlEnds ends, std::chrono::milliseconds timeout,
                                   std::string_view timeout_pt, std::string_view timeout_en) {
  StartOutcome outcome = recv_start_result(ends.start, timeout);
  if (outcome.wait == StartWait::Reported) {
    if (!outcome.report) return fail(outcome.report.error());
    // Only the stop and result ends live on in the channel; the start end has served once the
    // report is in.
    return CaptureChannel{std::move(ends.stop), std::move(ends.result)};
  }
  // A start that comes later still ends at once.
  ends.stop.send(StopMessage{});
  return fail(std::string(texts::pick(timeout_pt, timeout_en)));
}

}  // namespace

Result<platform::AudioDevice> choose_input_device(const platform::DeviceSnapshot& snapshot,
                                                  const std::optional<std::string>& configured) {
  // These point into the caller's snapshot, so they hold only during this call; the chosen device
  // is returned as a copy.
  std::vector<const platform::AudioDevice*> inputs;
  std::vector<std::string> names;
  for (const auto& d : snapshot.devices) {
    if (!has_input_scope(d)) continue;
    inputs.push_back(&d);
    names.push_back(d.name.value_or("?"));
  }
  diag::log("mic", "dispositivos disponíveis: " + quoted_list(names));

  if (configured) {
    // The match is exact, case included, and the first of several equal names wins. A configured
    // microphone that is absent doesn't fail the start: the choice falls through to the hints and
    // then the default.
    for (const auto* d : inputs)
      if (d->name && *d->name == *configured) return *d;
    diag::log("mic", *configured + " não encontrado; usando a escolha automática");
  }
  for (const auto* d : inputs)
    if (has_hint(d->name.value_or(""))) return *d;
  if (snapshot.default_input_id) {
    for (const auto* d : inputs)
      if (d->id == *snapshot.default_input_id) return *d;  // a monitor is never the microphone
  }
  return fail("Nenhum dispositivo de entrada (microfone) encontrado.");
}

CaptureControl::CaptureControl(std::shared_ptr<platform::AudioSystem> system, CaptureTimings timings)
    : m_system(std::move(system)), m_timings(timings) {}

Result<CaptureChannel> CaptureControl::start_mic(const std::shared_ptr<platform::AudioSystem>& system,
                                                 std::chrono::steady_clock::time_point origin,
                                                 const std::filesystem::path& wav_path,
                                                 const std::optional<std::string>& input_device) {
  auto snapshot = system->devices();
  // A failed device query is treated as an empty list, so the caller gets the error for no input
  // device found.
  platform::AudioDevice device =
      SV_TRY(choose_input_device(snapshot ? *snapshot : platform::DeviceSnapshot{}, input_device));
  auto config = system->default_input_config(device);
  if (!config) return fail("default_input_config: " + config.error().full());
  diag::log("mic", "device=" + device.name.value_or("(desconhecido)") +
                       " sr=" + std::to_string(config->sample_rate) + "Hz ch=" +
                       std::to_string(config->channels) + " fmt=" + config->format_name);

  // The two halves of one set of queues: `control` stays on this side to await the start and later
  // stop the thread, `thread` moves into the thread's arguments.
  auto [control, thread] = make_channel_queues();
  MicArgs args{system, device, *config, wav_path, std::move(thread), m_timings, origin};
  // The lambda is mutable so that it can move its arguments on into run_mic, which then owns them.
  auto spawned = spawn_named("sorvalen-mic", "mic",
                             [args = std::move(args)]() mutable { run_mic(std::move(args)); });
  if (!spawned) return fail("thread spawn mic: " + spawned.error().full());
  return await_start(std::move(control), m_timings.start_timeout,
                     "Timeout aguardando inicialização do microfone.",
                     "Timeout waiting for microphone initialization.");
}

Result<CaptureChannel> CaptureControl::start_system(
    const std::shared_ptr<platform::AudioSystem>& system, std::chrono::steady_clock::time_point origin,
    const std::filesystem::path& wav_path) {
  // The server and its default output are checked before a stream is opened, so each of the two
  // causes gets its own message.
  auto server = system->server_info();
  if (!server) {
    return fail(std::string(texts::pick("Não foi possível conectar ao servidor de som: ",
                                        "Could not connect to the sound server: ")) +
                server.error().full());
  }
  if (!server->default_output_id) {
    return fail(std::string(texts::pick("Nenhuma saída de áudio (monitor) no servidor de som.",
                                        "No audio output (monitor) on the sound server.")));
  }
  auto [sample_tx, sample_rx] = make_queue<SystemBlock>(0);
  // Shared by the stream's error callback and the capture thread, which is how a fault raised in
  // the callback reaches the thread.
  auto fault = std::make_shared<StreamFault>();
  auto stream = system->open_system_audio(
      [tx = std::move(sample_tx)](platform::AudioBufferList&& buffer) mutable {
        // A buffer without a time of its own gets the moment of the callback. The value is read
        // before the next line moves the buffer away.
        const auto played = buffer.played_until.value_or(base::clock()->steady_now());
        tx.send(SystemBlock{std::move(buffer), played});
      },
      system_error_callback(fault));
  if (!stream) {
    return fail(std::string(texts::pick("Não foi possível preparar a captura do áudio do sistema: ",
                                        "Could not prepare the system audio capture: ")) +
                stream.error().full());
  }

  auto [control, thread] = make_channel_queues();
  // The open stream, the receiving end of its blocks and the fault all move to the thread here;
  // this function keeps only `control`.
  SystemArgs args{system,   std::move(*stream), std::move(sample_rx), std::move(fault),
                  wav_path, std::move(thread),  m_timings,          origin};
  auto spawned = spawn_named("sorvalen-sck", "sck",
                             [args = std::move(args)]() mutable { run_system(std::move(args)); });
  if (!spawned) return fail("thread spawn sck: " + spawned.error().full());
  return await_start(std::move(control), m_timings.start_timeout,
                     "Timeout aguardando inicialização do áudio do sistema.",
                     "Timeout waiting for system audio initialization.");
}

Result<CaptureStart> CaptureControl::start(const std::string& session_id,
                                           const std::filesystem::path& recordings,
                                           const CaptureOptions& options) {
  std::lock_guard lock(m_capture);
  // The lock is held from this check until m_state is set, so two simultaneous starts can't both
  // pass it.
  if (m_state) {
    return fail(std::string(texts::pick("Já existe uma captura em andamento.",
                                        "A capture session is already in progress.")));
  }
  if (auto made = paths::create_dirs(recordings); !made) return fail(made.error().full());

  const std::shared_ptr<platform::AudioSystem> system = m_system ? m_system : platform::audio_system();
  // Read once, before either channel starts, and given to both. If the microphone takes 2 s to
  // begin, the system channel starts later but still counts from the same instant, which keeps the
  // two files aligned.
  const auto origin = base::clock()->steady_now();
  CaptureStart result;
  CaptureState state;
  state.session_id = session_id;
  state.recordings = recordings;

  // A failure here is noted in the result and the start goes on to the system audio, which begins
  // only after the wait for the microphone is over.
  if (options.capture_mic) {
    auto mic = start_mic(system, origin, recordings / (session_id + "_voce.wav"), options.input_device);
    if (mic) {
      result.mic_started = true;
      state.mic = std::move(*mic);
    } else {
      diag::log("audio", "falha ao iniciar mic: " + mic.error().full());
      result.mic_error = mic.error().full();
    }
  }
  if (options.capture_system) {
    auto sys = start_system(system, origin, recordings / (session_id + "_outros.wav"));
    if (sys) {
      result.system_started = true;
      state.system = std::move(*sys);
    } else {
      diag::log("audio", "falha ao iniciar SCK: " + sys.error().full());
      result.system_error = sys.error().full();
    }
  }
  // options.output_device is accepted and not used.

  if (!result.mic_started && !result.system_started) {
    // m_state is still empty on this path, so a later start isn't refused as already in progress.
    return fail(std::string(
        texts::pick("Nenhum canal foi iniciado (microfone e áudio do sistema falharam).",
                    "No channel started (microphone and system audio both failed).")));
  }
  // Stored only once at least one channel runs, so a capture in m_state has something to stop.
  m_state = std::move(state);
  return result;
}

std::vector<std::string> StopResult::with_audio() const {
  std::vector<std::string> names;
  for (const ChannelResult& c : channels)
    if (c.has_audio()) names.push_back(c.channel);
  return names;
}

std::optional<std::string> StopResult::error() const {
  std::optional<std::string> text;
  auto add = [&text](const ChannelResult& c, const std::string& what) {
    text = (text ? *text + "; " : std::string()) + "canal '" + c.channel + "': " + what;
  };
  // A channel with both a notice and an error adds two entries, the notice first. A notice "a" on
  // voce and an error "b" on outros give "canal 'voce': a; canal 'outros': b". Failures in other
  // states add no error text here.
  for (const ChannelResult& c : channels) {
    if (c.notice) add(c, *c.notice);
    if (c.state == ChannelState::FailedWithAudio) add(c, c.error.value_or(""));
  }
  return text;
}

Result<StopResult> CaptureControl::stop() {
  diag::log("audio", "stop() invocado");
  std::optional<CaptureState> state;
  {
    std::lock_guard lock(m_capture);
    // Emptying m_state under the lock gives the capture to one caller: a second stop finds nothing
    // and returns the error below. It also lets a new start in while this call still waits for its
    // results.
    state = std::exchange(m_state, std::nullopt);
  }
  if (!state) return fail("Nenhuma captura em andamento.");
  diag::log("audio", "sessão " + state->session_id + " tirada do STATE (mic=" +
                         (state->mic ? "true" : "false") + ", sck=" +
                         (state->system ? "true" : "false") + ")");

  // Both stop messages first, so a microphone that is slow to finish never
  // delays the system-audio channel; then one shared deadline for both results.
  if (state->mic) state->mic->stop.send(StopMessage{});
  if (state->system) state->system->stop.send(StopMessage{});
  // Measured on the real steady clock, not the injectable one. The deadline is fixed once: with a
  // time-out of 10 s, a microphone that takes 7 s leaves the system channel 3 s.
  const auto deadline = std::chrono::steady_clock::now() + m_timings.stop_timeout;

  StopResult out;
  if (state->mic) {
    out.channels.push_back(await_channel_result("mic", std::move(*state->mic), deadline, m_timings.stop_timeout,
                                                state->recordings / (state->session_id + "_voce.wav")));
    // The wait is given "mic", the name used in the logs; the result is then renamed to match the
    // file's suffix, and this is the name that with_audio and error report.
    out.channels.back().channel = "voce";
  }
  if (state->system) {
    out.channels.push_back(
        await_channel_result("sck", std::move(*state->system), deadline, m_timings.stop_timeout,
                             state->recordings / (state->session_id + "_outros.wav")));
    out.channels.back().channel = "outros";
  }
  diag::log("audio", "stop() retornando channels=" + quoted_list(out.with_audio()));
  return out;
}

namespace {
CaptureControl& process_capture() {
  // Built on the first call, which C++ makes thread-safe for a local static. It has no audio
  // system of its own, so each start asks the platform for the current one.
  static CaptureControl control;
  return control;
}
}  // namespace

Result<CaptureStart> start(const std::string& session_id, const std::filesystem::path& recordings,
                           const CaptureOptions& options) {
  return process_capture().start(session_id, recordings, options);
}

Result<StopResult> stop() { return process_capture().stop(); }

}  // namespace sorvalen::audio
