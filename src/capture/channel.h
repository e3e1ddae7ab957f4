// The hand-shake between capture control and one capture thread: the thread
// sends one start report, runs until a stop message arrives, then sends one
// result (whether its WAV file received sound). Capture threads are detached;
// the three queues are all that links them to capture control.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "capture/queue.h"

namespace sorvalen::audio {

struct StopMessage {};
// Success once the audio source runs, or the text of why it could not start.
using StartReport = Status;

// How long capture control and the threads wait. Tests scale these down.
struct CaptureTimings {
  std::chrono::milliseconds start_timeout{60'000};   // per channel, for its start report
  std::chrono::milliseconds stop_timeout{5'000};     // for the results after the stop messages
  std::chrono::milliseconds level_log_interval{2'000};
  std::chrono::milliseconds sample_poll{100};        // system-audio thread's wait for a buffer
};

// The thread's ends of its three queues.
struct ThreadEnds {
  Receiver<StopMessage> stop;
  Sender<StartReport> start;
  Sender<bool> result;
};

// Capture control's ends while the thread starts.
struct ControlEnds {
  Sender<StopMessage> stop;
  Receiver<StartReport> start;
  Receiver<bool> result;
};

// The control of one running capture thread.
struct CaptureChannel {
  Sender<StopMessage> stop;
  Receiver<bool> result;
};

// Makes the three queues: stop unbounded, start and result of capacity one.
std::pair<ControlEnds, ThreadEnds> make_channel_queues();

// Names the calling thread (Linux keeps at most 15 characters) and runs the
// body; an exception it throws is logged under `tag` and ends the thread.
void run_named(const std::string& name, std::string_view tag, const std::function<void()>& body);

// Starts a detached thread running `body` (which may be move-only) under the
// given name.
template <class F>
[[nodiscard]] Status spawn_named(std::string name, std::string_view tag, F body) {
  try {
    std::thread t([name = std::move(name), tag = std::string(tag), body = std::move(body)]() mutable {
      run_named(name, tag, [&body] { body(); });
    });
    t.detach();
  } catch (const std::system_error& e) {
    return fail(Error::from_error_code(e.code()));
  }
  return {};
}

enum class StartWait { Reported, TimedOut, Ended };
struct StartOutcome {
  StartWait wait = StartWait::Ended;
  StartReport report;  // meaningful when wait is Reported
};

// Waits for the start report until the time-out. Closes the start queue
// before returning, so a thread that reports later learns that it is late; a
// report that arrived while giving up still counts.
StartOutcome recv_start_result(Receiver<StartReport>& start, std::chrono::milliseconds timeout);

// Waits for a stopped channel's result until the deadline, logs the outcome
// under "[audio:{name}]" and drops both queue ends. The stop message has been
// sent before. True when the channel captured sound.
bool await_channel_result(std::string_view name, CaptureChannel channel,
                          std::chrono::steady_clock::time_point deadline,
                          std::chrono::milliseconds waited);

// Deletes the WAV file a failed or abandoned start left behind.
void remove_orphan_wav(const std::filesystem::path& path, std::string_view tag);

// ["a", "b"]: names quoted, comma-separated, in brackets (for log lines).
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace sorvalen::audio
