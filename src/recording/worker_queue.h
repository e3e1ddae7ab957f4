// The after-recording worker's queue: one unbounded first-in-first-out channel
// of sessions to transcribe. Start-up creates it; the stop flow and the
// session recovery send (under the SessionManager lock, after putting the id
// in `transcribing`), the worker (started by the setup hook) receives.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording/live_session.h"
#include "store/session.h"

namespace sorvalen::worker {

// One session handed to the worker.
struct WorkerJob {
  session::SessionRecord record;
  std::vector<session::ChannelAudio> channels;
  // The recording's live transcription, still running; none when it had
  // none or the session was resumed at start.
  std::unique_ptr<recording::LiveSession> live;
  // Why channels failed during the recording with their sound on disk: kept
  // in the record's `error` whatever the transcription gives.
  std::optional<std::string> capture_error;
};

class WorkerQueue {
 public:
  // Queues the job; false when the queue is closed, and the job is then left
  // with the caller untouched. Any thread.
  bool send(WorkerJob&& job) {
    {
      std::lock_guard lock(m_mutex);
      if (m_closed) return false;
      m_jobs.push_back(std::move(job));
    }
    m_ready.notify_one();
    return true;
  }
  // The next job, waiting for one; nothing once the queue is closed and empty.
  std::optional<WorkerJob> receive() {
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return m_closed || !m_jobs.empty(); });
    if (m_jobs.empty()) return std::nullopt;
    WorkerJob job = std::move(m_jobs.front());
    m_jobs.pop_front();
    return job;
  }
  void close() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
    }
    m_ready.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<WorkerJob> m_jobs;
  bool m_closed = false;
};

}  // namespace sorvalen::worker
