// The recording in progress and the bookkeeping of background work on
// sessions: one SessionManager for the whole process, created by start-up.
//
// Locks, in the order they may be taken:
//   1. `control` — held across a whole start, stop or discard, so that a stop
//      never runs between a start's capture start and its publication (it
//      waits for the start to end and then stops what it published).
//      Never taken while `mutex` is held.
//   2. the capture lock (capture/capture.h), inside audio::start and stop;
//      never taken while `mutex` is held.
//   3. `mutex` — guards every other field; held only for bookkeeping, never
//      across file work, a capture call, a network call or a wait.
// Any thread may take them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/capture.h"
#include "recording/call_end.h"
#include "recording/detect.h"
#include "recording/live_session.h"
#include "recording/silence.h"
#include "recording/teams_watch.h"
#include "recording/worker_queue.h"
#include "store/session.h"

namespace sorvalen::recording {

// What the recording flow takes from a stopped capture (audio::StopResult).
struct CaptureStop {
  // Channels to transcribe ("voce" before "outros"): captured ones and those
  // that failed with sound already on disk.
  std::vector<std::string> channels;
  // Why channels failed with sound on disk; kept in the record's `error`.
  std::optional<std::string> error;
};

// The capture that recordings run: the process's capture control, or a fake
// in tests. Both calls block; they are never made under SessionManager::mutex.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  [[nodiscard]] virtual Result<audio::CaptureStart> start(const std::string& session_id,
                                                          const std::filesystem::path& recordings,
                                                          const audio::CaptureOptions& options) = 0;
  // Fails with "Nenhuma captura em andamento." when no capture runs.
  [[nodiscard]] virtual Result<CaptureStop> stop() = 0;
};

// audio::start / audio::stop.
std::shared_ptr<CaptureBackend> process_capture();

// How a recording's watchers run: each loop on a thread of its own, pausing
// on the injectable clock and reading the process's call detection. Tests
// run the loops themselves with their own pauses and detection.
struct WatcherHooks {
  // Starts a watcher loop; none: a detached thread of that name.
  std::function<void(std::string name, std::function<void()> loop)> spawn;
  // The pause between ticks; none: tasks::sleep_for.
  using pause_type = std::function<void(std::chrono::steady_clock::duration)>;
  pause_type pause;
  detect::Sources detection;
};

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  explicit SessionManager(std::shared_ptr<worker::WorkerQueue> queue,
                          std::shared_ptr<CaptureBackend> capture = nullptr)
      : worker_tx(std::move(queue)), capture(capture ? std::move(capture) : process_capture()) {}
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  std::mutex control;  // see the lock order above
  std::mutex mutex;

  // Guarded by `mutex`:
  std::optional<session::SessionRecord> active;  // the recording in progress, as saved at its start
  std::unique_ptr<LiveSession> live;             // its live transcription
  std::set<std::string> transcribing;            // queued for or undergoing transcription
  std::set<std::string> summarizing;             // their summary is being made
  // The active recording's auto-stops (none when off) and participant watcher.
  std::shared_ptr<SilenceState> silence;
  std::chrono::seconds silence_threshold{0};
  std::shared_ptr<CallEndState> call_end;
  std::shared_ptr<KeepFlag> keep;
  std::unique_ptr<teams_watch::Watcher> teams_watch;

  // Set before the first recording starts; read by the start flow. Watchers
  // start only for a manager owned by a shared_ptr (they hold a weak one).
  WatcherHooks hooks;

  const std::shared_ptr<worker::WorkerQueue> worker_tx;
  const std::shared_ptr<CaptureBackend> capture;

  // Puts the id in `transcribing` and queues the job, under `mutex`. When the
  // queue is closed the id leaves `transcribing` again and the job comes back.
  [[nodiscard]] std::optional<worker::WorkerJob> enqueue(worker::WorkerJob job);

  // Whether the session records, waits for or undergoes transcription: the
  // work whose own record fields the sync leaves alone, and until whose end
  // a pulled deletion waits. Takes `mutex`.
  [[nodiscard]] bool busy(std::string_view id);
};

}  // namespace sorvalen::recording
