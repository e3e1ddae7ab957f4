// The call-end auto-stop: a watcher per recording follows call detection once
// a second; once the call it has seen active has been inactive for 3 whole
// seconds (and never in the recording's first 180 seconds) it sets a deadline
// 10 seconds ahead and stops the recording when it passes. The status
// snapshot counts the deadline down; `keep_recording` clears it and raises
// the keep flag, after which the watcher forgets that it saw the call.
//
// Threads: CallEndState and the keep flag are shared (SessionManager,
// watcher, keep_recording, status snapshot); the lock order is
// SessionManager::mutex first. The watcher is a loop run on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "recording/detect.h"

namespace sorvalen::recording {

class SessionManager;

struct CallEndState {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // guarded by `mutex`
};

// Raised by keep_recording, lowered by the watcher.
using KeepFlag = std::atomic<bool>;

}  // namespace sorvalen::recording

namespace sorvalen::call_end {

inline constexpr std::chrono::seconds kTick{1};
inline constexpr std::chrono::seconds kEarliest{180};
inline constexpr std::chrono::seconds kInactiveFor{3};
inline constexpr std::chrono::seconds kCountdown{10};

// Seconds left before the stop as the status shows them: none without a
// deadline, else the whole seconds to it, 0 once past.
std::optional<uint64_t> stop_in(recording::CallEndState& state, std::chrono::steady_clock::time_point now);

// The decisions of one watcher, tick by tick.
class Tracker {
 public:
  explicit Tracker(std::chrono::steady_clock::time_point start) : m_start(start) {}
  // One tick: `kept` is the keep flag's old value, the flags as read now.
  // True when the recording is to be stopped.
  bool tick(std::chrono::steady_clock::time_point now, bool kept, bool mic_active, bool call_window,
            recording::CallEndState& state);

 private:
  std::chrono::steady_clock::time_point m_start;
  bool m_mic_seen = false;
  bool m_call_seen = false;
  std::optional<std::chrono::steady_clock::time_point> m_inactive_since;
};

using Pause = std::function<void(std::chrono::steady_clock::duration)>;

// The watcher loop of one recording: pause 1 s, end when the session is no
// longer the active one, read the keep flag and detection, and stop the
// recording when the tracker says so.
void watch(std::weak_ptr<recording::SessionManager> manager, std::string session_id,
           std::shared_ptr<recording::CallEndState> state, std::shared_ptr<recording::KeepFlag> keep,
           const detect::Sources& detection, const Pause& pause);

}  // namespace sorvalen::call_end
