/*
 * Runs a background thread that calls tick, pauses, and repeats until a stop flag is set, then
 * leaves its participants in shared memory. The thread holds its own references to the flag and
 * the result, so both stay alive when the Watcher's destructor detaches it instead of waiting.
 * stop_and_wait reads the result without a lock, which is sound only because the join comes first.
 */
#include "recording/teams_watch.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "base/clock.h"

namespace sorvalen::teams_watch {

void StopFlag::set() {
  {
    std::lock_guard lock(m_mutex);
    m_set = true;
  }
  m_changed.notify_all();
}

bool StopFlag::is_set() const {
  std::lock_guard lock(m_mutex);
  return m_set;
}

// The predicate is tested before sleeping, so a flag set earlier returns at once, and spurious
// wakeups do not end the pause.
bool StopFlag::wait_for(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_set; });
}

void tick(session::Participants&, double) {
  // No source of name candidates: nothing to sample.
}

session::Participants run(const StopFlag& stop) {
  const auto start = base::clock()->steady_now();
  auto elapsed = [&] {
    const auto now = base::clock()->steady_now();
    return now > start ? std::chrono::duration<double>(now - start).count() : 0.0;
  };
  session::Participants state;
  while (!stop.is_set()) {
    tick(state, elapsed());
    stop.wait_for(kTick);
  }
  tick(state, elapsed());
  // strong_order is a total order for floating-point values too, as the sort requires; equal
  // starts keep their order.
  std::stable_sort(state.speaking.begin(), state.speaking.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.start, b.start) < 0;
  });
  return state;
}

Result<std::unique_ptr<Watcher>> Watcher::start() {
  std::unique_ptr<Watcher> watcher(new Watcher());
  try {
    watcher->m_thread = std::thread([stop = watcher->m_stop, result = watcher->m_result] {
      pthread_setname_np(pthread_self(), "teams-watch");
      *result = run(*stop);
    });
  } catch (const std::system_error& e) {
    return fail(Error::from_error_code(e.code()).context("iniciar teams-watch"));
  }
  return watcher;
}

session::Participants Watcher::stop_and_wait() {
  m_stop->set();
  if (m_thread.joinable()) m_thread.join();
  return *m_result;
}

Watcher::~Watcher() {
  m_stop->set();
  if (m_thread.joinable()) m_thread.detach();
}

}  // namespace sorvalen::teams_watch
