// The participant watcher: a thread named `teams-watch` runs from the start of
// a recording to its end, ticking every 250 ms, and hands back the meeting's
// participants. Its source of name candidates is empty, so it always hands
// back an empty roster and no speaking spans, and no participants file is
// written for a new recording.
//
// Threads: the stop flag may be set from any thread; the result reaches the
// stop flow through the thread's join.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "store/transcript.h"

namespace sorvalen::teams_watch {

inline constexpr std::chrono::milliseconds kTick{250};

// Set once by the recording control; the pause ends as soon as it is set.
class StopFlag {
 public:
  void set();
  bool is_set() const;
  // Waits `timeout` (real time) or until the flag is set; true when set.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_set = false;
};

// One sampling step with the seconds since the start. The set of name
// candidates it works on is always empty, so it changes nothing.
void tick(session::Participants& state, double elapsed_s);

// The thread's body: ticks until the flag is set, then a last tick, and the
// speaking spans sorted by start.
session::Participants run(const StopFlag& stop);

// A running watcher thread.
class Watcher {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Watcher>> start();
  // Sets the flag and waits for the thread's result.
  session::Participants stop_and_wait();
  // Sets the flag and lets the thread end by itself (a discard, a failed stop).
  ~Watcher();

 private:
  Watcher() = default;
  std::shared_ptr<StopFlag> m_stop = std::make_shared<StopFlag>();
  std::shared_ptr<session::Participants> m_result = std::make_shared<session::Participants>();
  std::thread m_thread;
};

}  // namespace sorvalen::teams_watch
