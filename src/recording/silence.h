// The silence auto-stop: a watcher per recording reads the new audio of each
// channel every 2 seconds, tests it for speech, and stops the recording once
// no channel has had speech for the threshold plus 120 seconds. The status
// snapshot counts the last 120 seconds down; `keep_recording` restarts the
// count.
//
// A scan whose reads failed on every channel without speech elsewhere knows
// nothing about the silence: it restarts the count instead of adding to it,
// so a recording whose file reads keep failing is never stopped as silent.
//
// Threads: SilenceState is shared (start flow, SessionManager, watcher,
// keep_recording, status snapshot) and guards itself. The watcher is a loop
// run on a thread of its own; its scans run on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/session.h"
#include "transcribe/live.h"

namespace sorvalen::recording {

class SessionManager;

class SilenceState {
 public:
  SilenceState();  // the last speech is now
  // Time since the last speech; zero when it lies later than now.
  std::chrono::steady_clock::duration silent_for() const;
  // The last speech is now.
  void mark_speech();

 private:
  mutable std::mutex m_mutex;
  std::chrono::steady_clock::time_point m_last_speech;
};

}  // namespace sorvalen::recording

namespace sorvalen::silence {

inline constexpr std::chrono::seconds kTick{2};
inline constexpr std::chrono::seconds kPrompt{120};
// A channel has speech with more than this many speech frames in one scan.
inline constexpr size_t kMaxQuietFrames = 15;

// What one scan heard: speech on some channel, silence on every channel, or
// nothing known (no speech, and a channel could not be read).
enum class Heard { Speech, Silence, Unknown };

struct Scan {
  std::vector<transcribe::LiveWavReader> readers;
  Heard heard = Heard::Silence;
};

// Speech frames among whole 480-sample frames of `samples` (a short last
// frame is dropped), updating `floor` frame by frame.
size_t count_speech_frames(std::span<const int16_t> samples, float& floor);

// Reads each reader's new audio and tests it (blocking: run it on the
// blocking pool). A failed read is written as "[silence] {}" and leaves its
// channel unknown; every channel is read.
Scan scan_for_speech(std::vector<transcribe::LiveWavReader> readers);

// Seconds left before the stop, as the status shows them: none while the
// silence is shorter than the threshold, else threshold + 120 s − silence
// (whole seconds, 0 once past).
std::optional<uint64_t> stop_in(const recording::SilenceState& state, std::chrono::seconds threshold);

using ScanFn = std::function<Scan(std::vector<transcribe::LiveWavReader>)>;
using Pause = std::function<void(std::chrono::steady_clock::duration)>;

// The watcher loop of one recording: pause 2 s, end when the session is no
// longer the active one, scan, and stop the recording once the silence is
// long enough. When it ends without stopping, it takes its state out of
// SessionManager so that the status stops counting down.
void watch(std::weak_ptr<recording::SessionManager> manager, std::string session_id,
           std::vector<session::ChannelAudio> channels, std::shared_ptr<recording::SilenceState> state,
           std::chrono::seconds threshold, const Pause& pause, const ScanFn& scan = scan_for_speech);

}  // namespace sorvalen::silence
