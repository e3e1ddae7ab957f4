/*
 * Runs one detached thread per recorded channel and gathers the outcomes in a results block that
 * the session and the threads share. Each spawned task counts as running until it delivers exactly
 * one result, so finish() can wait for the count to reach zero instead of joining threads.
 * Dropping the session without finish() cancels the tasks; the shared block and stop signal
 * outlive it for as long as a thread holds them.
 */
#include "recording/live_session.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "transcribe/batch.h"

namespace sorvalen::recording {

Result<std::unique_ptr<LiveSession>> LiveSession::start(
    std::shared_ptr<const transcribe::transcriber::Transcriber> run,
    const std::vector<session::ChannelAudio>& channels) {
  auto folder = transcribe::make_temp_dir();
  if (!folder) return fail(std::move(folder).error().context("criar dir temp"));
  std::vector<std::pair<std::string, ChannelTask>> tasks;
  for (const session::ChannelAudio& channel : channels) {
    tasks.emplace_back(channel.name, [run, channel, sub = *folder / channel.name](std::shared_ptr<const transcribe::StopSignal> stop) {
      return transcribe::live::run_channel(run, channel.name, channel.path, sub, std::move(stop));
    });
  }
  return start_with(*folder, std::move(tasks));
}

std::unique_ptr<LiveSession> LiveSession::start_with(std::filesystem::path folder,
                                                     std::vector<std::pair<std::string, ChannelTask>> tasks) {
  std::unique_ptr<LiveSession> live(new LiveSession());
  live->m_folder = std::move(folder);
  for (auto& [channel, task] : tasks) live->spawn(channel, std::move(task));
  return live;
}

void LiveSession::spawn(std::string channel, ChannelTask task) {
  {
    // Counted before the thread exists: a finish() that ran first would otherwise see zero and
    // return without this channel.
    std::lock_guard lock(m_results->mutex);
    ++m_results->running;
  }
  auto deliver = [results = m_results, channel](Result<transcribe::Transcript> result) {
    std::lock_guard lock(results->mutex);
    results->done.push_back({channel, std::move(result)});
    --results->running;
    results->changed.notify_all();
  };
  try {
    // Captures copies and shared pointers, never `this`, because the detached thread may outlive
    // the session.
    std::thread([task = std::move(task), stop = std::shared_ptr<const transcribe::StopSignal>(m_stop), deliver] {
      pthread_setname_np(pthread_self(), "sorvalen-live");
      try {
        deliver(task(stop));
      } catch (const std::exception& e) {
        deliver(fail(std::string("tarefa ao vivo terminou com exceção: ") + e.what()));
      } catch (...) {
        deliver(fail("tarefa ao vivo terminou com exceção desconhecida"));
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The count was already raised, so a thread that failed to start must still deliver, or
    // finish() would wait for ever.
    deliver(fail(Error::from_error_code(e.code()).context("iniciar tarefa ao vivo")));
  }
}

std::vector<LiveSession::ChannelResult> LiveSession::finish() {
  m_stop->stop();
  std::vector<ChannelResult> out;
  {
    std::unique_lock lock(m_results->mutex);
    m_results->changed.wait(lock, [&] { return m_results->running == 0; });
    for (auto& r : m_results->done) out.push_back(std::move(r));
    m_results->done.clear();
  }
  std::error_code ec;
  // Removed only after the wait, since running tasks were given subfolders of it; a failure to
  // remove is ignored.
  std::filesystem::remove_all(m_folder, ec);
  m_finished = true;
  return out;
}

LiveSession::~LiveSession() {
  if (m_finished) return;
  // Abandoned: the tasks end on their own without uploading more.
  m_stop->cancel();
  std::error_code ec;
  if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ec);
}

}  // namespace sorvalen::recording
