#include "base/tasks.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "base/clock.h"
#include "base/diag.h"

namespace sorvalen::tasks {
namespace {

// One lock and one condition for every Notify and timed wait: a test clock
// moved forward must reach every waiter without a lost wake-up, which one
// shared condition gives for free. Waiters are few (loops and watchers).
// Never destroyed, like the pools: detached loops may still wait on them
// while the process exits.
std::mutex& wait_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable_any& wait_cv() {
  static auto* cv = new std::condition_variable_any;
  return *cv;
}

// Waits under `lock` (on wait_mutex) until `pred` holds (true), the injectable
// clock passes `timeout` from now or `stop` is requested (false).
template <class Pred>
bool wait_on_clock(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration timeout,
                   std::stop_token stop, Pred pred) {
  const auto deadline = base::clock()->steady_now() + timeout;
  auto due = [&] { return base::clock()->steady_now() >= deadline; };
  for (;;) {
    if (pred()) return true;
    if (stop.stop_requested() || due()) return false;
    // Wakes on notify, on stop, on clock_advanced (the predicate reads the
    // clock), or when the same span of real time has passed; the loop then
    // reads the clock again.
    wait_cv().wait_for(lock, stop, deadline - base::clock()->steady_now(), [&] { return pred() || due(); });
  }
}

}  // namespace

namespace {
thread_local Room t_room = Room::User;
}  // namespace

Room current_room() { return t_room; }

InRoom::InRoom(Room room) : m_before(t_room) { t_room = room; }
InRoom::~InRoom() { t_room = m_before; }

Pool::Pool(std::string name, std::size_t max_threads, Room room)
    : m_name(name.substr(0, 15)), m_max_threads(std::max<std::size_t>(1, max_threads)), m_room(room) {}

Pool::~Pool() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_ready.notify_all();
  for (auto& t : m_threads) t.join();
}

void Pool::post(std::function<void()> job) {
  std::lock_guard lock(m_mutex);
  m_jobs.push_back(std::move(job));
  // An idle thread counts as idle until it has woken up, so several jobs
  // posted in a row may all see the same idle thread: start a thread whenever
  // the waiting jobs outnumber the idle threads, or jobs that wait for each
  // other would run one after the other on that one thread.
  if (m_jobs.size() > m_idle && m_threads.size() < m_max_threads) m_threads.emplace_back([this] { work(); });
  m_ready.notify_one();
}

void Pool::work() {
  ::pthread_setname_np(::pthread_self(), m_name.c_str());
  t_room = m_room;
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idle;
    m_ready.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
    --m_idle;
    if (m_jobs.empty()) return;  // stopping and drained
    auto job = std::move(m_jobs.front());
    m_jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      diag::log("tasks", std::string("tarefa falhou: ") + e.what());
    } catch (...) {
      diag::log("tasks", "tarefa falhou: exceção desconhecida");
    }
    lock.lock();
  }
}

Pool& runtime() {
  static Pool* pool = new Pool("sorvalen-rt", std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

Pool& blocking() {
  static Pool* pool = new Pool("sorvalen-block", 64);
  return *pool;
}

Pool& controls() {
  static Pool* pool = new Pool("sorvalen-ctl", 8);
  return *pool;
}

Pool& long_work() {
  static Pool* pool = new Pool("sorvalen-long", 64);
  return *pool;
}

Pool& agent_calls() {
  static Pool* pool = new Pool("sorvalen-agent", kAgentCallThreads);
  return *pool;
}

Pool& uploads() {
  static Pool* pool = new Pool("sorvalen-upload", 64);
  return *pool;
}

Pool& agent_work() {
  static Pool* pool = new Pool("sorvalen-agwork", kAgentWorkThreads, Room::Agent);
  return *pool;
}

Pool& agent_uploads() {
  static Pool* pool = new Pool("sorvalen-agupld", 64, Room::Agent);
  return *pool;
}

Pool& uploads_of_current_room() { return current_room() == Room::Agent ? agent_uploads() : uploads(); }

void Notify::notify() {
  {
    std::lock_guard lock(wait_mutex());
    m_permit = true;
  }
  // Every waiter of every Notify shares the condition: wake them all and let
  // the one that takes the permit win.
  wait_cv().notify_all();
}

void Notify::wait() {
  std::unique_lock lock(wait_mutex());
  wait_cv().wait(lock, [this] { return m_permit; });
  m_permit = false;
}

bool Notify::wait_for(std::chrono::steady_clock::duration timeout, std::stop_token stop) {
  std::unique_lock lock(wait_mutex());
  if (!wait_on_clock(lock, timeout, stop, [this] { return m_permit; })) return false;
  m_permit = false;
  return true;
}

bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  std::unique_lock lock(wait_mutex());
  wait_on_clock(lock, duration, stop, [] { return false; });
  return !stop.stop_requested();
}

void clock_advanced() {
  { std::lock_guard lock(wait_mutex()); }
  wait_cv().notify_all();
}

}  // namespace sorvalen::tasks
