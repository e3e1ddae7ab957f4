// The live transcription of one recording: its chunk folder, its stop signal
// and one channel task per started channel, each on a thread of its own.
//
// Created by the start flow and kept in SessionManager while the recording
// runs; moved into the worker's job by the stop. Dropping it (a discard, a
// failed stop or save) cancels the tasks (they end without further uploads,
// on their own) and removes the chunk folder. Owned by one holder at a time;
// not thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/session.h"
#include "transcribe/live.h"

namespace sorvalen::recording {

class LiveSession {
 public:
  // Makes the chunk folder ("criar dir temp" on failure) and starts one
  // channel task per channel, in order. A task whose thread cannot start
  // ends at once with that failure.
  [[nodiscard]] static Result<std::unique_ptr<LiveSession>> start(
      std::shared_ptr<const transcribe::transcriber::Transcriber> run,
      const std::vector<session::ChannelAudio>& channels);
  // Test seam: a session over tasks that the caller runs (each gets the stop signal).
  using ChannelTask = std::function<Result<transcribe::Transcript>(std::shared_ptr<const transcribe::StopSignal>)>;
  [[nodiscard]] static std::unique_ptr<LiveSession> start_with(
      std::filesystem::path folder, std::vector<std::pair<std::string, ChannelTask>> tasks);

  // One channel task's outcome.
  struct ChannelResult {
    std::string channel;
    Result<transcribe::Transcript> result;
  };

  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  const std::filesystem::path& chunk_folder() const { return m_folder; }
  // Asks every channel task to read its channel to the end and finish.
  void stop() { m_stop->stop(); }
  // Stops the tasks and waits for all of them; their results in the order
  // they finished. The chunk folder is removed afterwards.
  std::vector<ChannelResult> finish();

 private:
  struct Results {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ChannelResult> done;
    size_t running = 0;
  };
  LiveSession() = default;
  void spawn(std::string channel, ChannelTask task);

  std::filesystem::path m_folder;
  std::shared_ptr<transcribe::StopSignal> m_stop = std::make_shared<transcribe::StopSignal>();
  std::shared_ptr<Results> m_results = std::make_shared<Results>();
  bool m_finished = false;
};

}  // namespace sorvalen::recording
