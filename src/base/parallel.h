// Spreading independent items of work over the pool for blocking work.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "base/tasks.h"

namespace sorvalen::tasks {

// Calls `fn(i)` for each i below `count` on the pool for blocking work and on
// the calling thread, and returns when all are done. The caller takes items
// too, so it never waits on a job that has not started: a busy pool only
// makes it slower. `fn` must not throw.
template <class F>
void parallel_for(std::size_t count, const F& fn) {
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t done = 0;
  };
  auto shared = std::make_shared<Shared>();
  const std::size_t count_ = count;
  // Runs items until none is left; `fn` lives until `done` reaches `count`.
  auto run = [shared, count_, &fn] {
    std::size_t finished = 0;
    for (std::size_t i; (i = shared->next.fetch_add(1)) < count_; ++finished) fn(i);
    if (finished == 0) return;
    std::lock_guard lock(shared->mutex);
    shared->done += finished;
    if (shared->done == count_) shared->all_done.notify_all();
  };
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t helpers = count > 1 ? std::min(count, threads) - 1 : 0;
  for (std::size_t h = 0; h < helpers; ++h) blocking().post(run);
  run();
  std::unique_lock lock(shared->mutex);
  shared->all_done.wait(lock, [&] { return shared->done == count_; });
}

// Gives the allocator's free memory back to the system. Buffers that work
// spread over the pool frees stay in each thread's own arena; a large scan
// calls this when done, so the idle process shrinks again.
inline void release_free_memory() { ::malloc_trim(0); }

}  // namespace sorvalen::tasks
