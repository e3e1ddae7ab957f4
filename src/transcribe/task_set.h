// The small task helpers of the transcription run: a set of tasks whose
// results are taken in the order the tasks finish, and first-come-first-served
// permits that bound the uploads in progress.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"

namespace sorvalen::transcribe {

// A counting semaphore whose waiters are served in arrival order. Thread-safe.
class FifoPermits {
 public:
  explicit FifoPermits(uint32_t permits) : m_free(permits) {}

  void acquire();
  void release();
  // Threads waiting in acquire (for tests and diagnostics).
  size_t waiting() const;
  uint32_t free_permits() const;

  // Holds one permit for a scope.
  class Guard {
   public:
    explicit Guard(FifoPermits& permits) : m_permits(&permits) { permits.acquire(); }
    ~Guard() { release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    void release() {
      if (m_permits) m_permits->release();
      m_permits = nullptr;
    }

   private:
    FifoPermits* m_permits;
  };

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  uint32_t m_free;
  uint64_t m_next_ticket = 0;
  std::deque<uint64_t> m_queue;  // tickets of the waiters, oldest first
};

// Where a set's tasks run (base/tasks.h): the pool for blocking work, the
// uploads pool of the spawning thread's room (chunk tasks, which wait for
// upload permits), or each on a thread of its own in the spawning thread's
// room (tasks that wait for other sets' tasks: on a pool they could fill it
// with waiters).
enum class RunOn { Blocking, Uploads, OwnThread };

// Tasks whose results are taken in completion order: a long run's hundreds
// of chunks never hold a thread each. An exception thrown by a task becomes
// its result through `on_exception`. The destructor waits for every task
// still queued or running. Spawn and take from one owner thread.
template <class T>
class TaskSet {
 public:
  explicit TaskSet(RunOn where = RunOn::Blocking) : m_where(where) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { wait_all(); }

  void spawn(std::function<T()> task, std::function<T(std::string)> on_exception) {
    {
      std::lock_guard lock(m_state->mutex);
      ++m_state->running;
    }
    try {
      post(std::move(task), std::move(on_exception));
    } catch (...) {
      // Not queued: the task never runs, and takers must not wait for it.
      std::lock_guard lock(m_state->mutex);
      --m_state->running;
      m_state->changed.notify_all();
      throw;
    }
  }

  // The next finished task's result, waiting for one; none when no task is left.
  std::optional<T> next() {
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait(lock, [&] { return !m_state->done.empty() || m_state->running == 0; });
    if (m_state->done.empty()) return std::nullopt;
    std::optional<T> value(std::in_place, std::move(m_state->done.front()));
    m_state->done.pop_front();
    return value;
  }

  bool empty() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->done.empty() && m_state->running == 0;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> done;
    size_t running = 0;
  };
  void post(std::function<T()> task, std::function<T(std::string)> on_exception) {
    auto job = [state = m_state, task = std::move(task), on_exception = std::move(on_exception)] {
      std::optional<T> result;
      try {
        result.emplace(task());
      } catch (const std::exception& e) {
        result.emplace(on_exception(e.what()));
      } catch (...) {
        result.emplace(on_exception("exceção desconhecida"));
      }
      std::lock_guard lock(state->mutex);
      state->done.push_back(std::move(*result));
      --state->running;
      state->changed.notify_all();
    };
    switch (m_where) {
      case RunOn::Blocking: tasks::blocking().post(std::move(job)); break;
      case RunOn::Uploads: tasks::uploads_of_current_room().post(std::move(job)); break;
      case RunOn::OwnThread:
        std::thread([room = tasks::current_room(), job = std::move(job)] {
          const tasks::InRoom in_room(room);
          job();
        }).detach();
        break;
    }
  }
  void wait_all() {
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait(lock, [&] { return m_state->running == 0; });
  }

  RunOn m_where;
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace sorvalen::transcribe
