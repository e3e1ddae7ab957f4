/*
 * Measures how long a recording has gone without speech and ends it when that lasts too long. The
 * watcher loop hands its readers to a scan on the blocking pool, gets them back with a verdict,
 * and either resets the shared silence clock or compares it with the limit. The status countdown
 * reads the same clock, so both follow one time of last speech.
 */
#include "recording/silence.h"

#include <charconv>

#include "base/clock.h"
#include "base/diag.h"
#include "base/tasks.h"
#include "recording/control.h"
#include "transcribe/chunker.h"

namespace sorvalen::recording {

SilenceState::SilenceState() : m_last_speech(base::clock()->steady_now()) {}

std::chrono::steady_clock::duration SilenceState::silent_for() const {
  const auto now = base::clock()->steady_now();
  std::lock_guard lock(m_mutex);
  return now > m_last_speech ? now - m_last_speech : std::chrono::steady_clock::duration::zero();
}

void SilenceState::mark_speech() {
  const auto now = base::clock()->steady_now();
  std::lock_guard lock(m_mutex);
  m_last_speech = now;
}

}  // namespace sorvalen::recording

namespace sorvalen::silence {

using recording::SessionManager;

// `floor` goes in as the channel's last noise floor and comes out adapted, so the test carries on
// from one scan to the next. With 480-sample frames, 1000 samples give two frames and the last 40
// are not tested.
size_t count_speech_frames(std::span<const int16_t> samples, float& floor) {
  constexpr size_t frame = transcribe::kFrameSamples;
  transcribe::SpeechTest test(floor);
  size_t speech = 0;
  for (size_t at = 0; at + frame <= samples.size(); at += frame) {
    if (test.is_speech(transcribe::SpeechTest::frame_rms(samples.subspan(at, frame)))) ++speech;
  }
  floor = test.floor();
  return speech;
}

Scan scan_for_speech(std::vector<transcribe::LiveWavReader> readers) {
  bool speech = false;
  bool unknown = false;
  for (auto& reader : readers) {
    auto samples = reader.read_new();
    if (!samples) {
      diag::log("silence", samples.error().full());
      unknown = true;
      continue;
    }
    // No early exit on speech: the other channels must still be read and their noise floors kept
    // up to date.
    if (count_speech_frames(*samples, reader.noise_floor) > kMaxQuietFrames) speech = true;
  }
  // Speech on one channel outweighs a failed read on another; a failed read outweighs silence.
  Heard heard = speech ? Heard::Speech : unknown ? Heard::Unknown : Heard::Silence;
  return Scan{std::move(readers), heard};
}

std::optional<uint64_t> stop_in(const recording::SilenceState& state, std::chrono::seconds threshold) {
  const auto silent = state.silent_for();
  if (silent < threshold) return std::nullopt;
  // With a threshold of 300 s and 350 s of silence, 300 + 120 - 350 leaves 70 s. Fractions are
  // cut, so 69.9 s shows as 69.
  const auto left = threshold + kPrompt - silent;
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

namespace {

bool still_active(SessionManager& manager, const std::string& id) {
  std::lock_guard lock(manager.mutex);
  return manager.active && manager.active->id == id;
}

// The state leaves SessionManager with its watcher, unless a later recording
// has put its own there.
void drop_state(SessionManager& manager, const std::shared_ptr<recording::SilenceState>& state) {
  std::lock_guard lock(manager.mutex);
  // Compared by pointer, so only the very state this watcher was given is removed.
  if (manager.silence == state) manager.silence.reset();
}

}  // namespace

void watch(std::weak_ptr<SessionManager> weak, std::string session_id, std::vector<session::ChannelAudio> channels,
           std::shared_ptr<recording::SilenceState> state, std::chrono::seconds threshold, const Pause& pause,
           const ScanFn& scan) {
  std::vector<transcribe::LiveWavReader> readers;
  for (const auto& channel : channels) readers.emplace_back(channel.path);
  for (;;) {
    pause(kTick);
    // Locked only after the pause, so a sleeping watcher does not keep the manager alive.
    auto manager = weak.lock();
    if (!manager) return;
    if (!still_active(*manager, session_id)) return drop_state(*manager, state);

    std::optional<Scan> result;
    try {
      // get() blocks until the scan ends, which keeps the captured reference to `scan` valid. The
      // readers travel by move; if the scan throws they are lost with it, so the watcher ends.
      result = tasks::blocking().submit([&scan, r = std::move(readers)]() mutable { return scan(std::move(r)); }).get();
    } catch (const std::exception& e) {
      diag::log("silence", e.what());
      return drop_state(*manager, state);
    }
    readers = std::move(result->readers);
    if (result->heard != Heard::Silence) {
      // Speech, or nothing known about it: the silence is counted again from now.
      state->mark_speech();
      continue;
    }
    const auto silent = state->silent_for();
    if (silent < threshold + kPrompt) continue;

    char seconds[32];
    auto end = std::to_chars(seconds, seconds + sizeof seconds, std::chrono::duration<double>(silent).count()).ptr;
    diag::log("silence", "sem fala há " + std::string(seconds, end) + "s; parando " + session_id);
    // No lock is held here: stopping takes `control`, which must never be taken under `mutex`.
    if (auto stopped = commands::finish_recording_of(*manager, session_id); !stopped) {
      diag::log("silence", "falha ao parar: " + stopped.error());
    }
    return drop_state(*manager, state);
  }
}

}  // namespace sorvalen::silence
