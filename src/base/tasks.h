// Where work runs: two thread pools, a one-permit wake-up signal and waits
// measured on the injectable clock (base/clock.h).
//
//   tasks::runtime().post([]{ ... });            // a command body, an HTTP call
//   auto f = tasks::blocking().submit([]{ return walk(); });  // file walks, decoding
//   Notify wake;  wake.wait_for(60s, stop);      // a loop's pause, cut short by wake.notify()
//
// Long-lived loops are not pool jobs: they run as their own std::jthread and
// end through its stop token. No exception escapes a job: one thrown by a
// posted job is caught and written as "[tasks] tarefa falhou: {}"; one thrown
// by a submitted job reaches its future.
//
// Waits and the clock: a timed wait ends when base::clock()->steady_now()
// reaches its deadline. With the real clock that is plain waiting. A test
// that installs its own clock and moves it forward calls `clock_advanced()`
// so that every timed wait looks at the clock again; no test sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace sorvalen::tasks {

// Whose work a thread does: the user's (the page, the tray, recordings and
// what follows them) or agents' (work an agent started over MCP that goes on
// after its answer). Agents' work runs on pools of its own, bounded, so that
// however much of it waits for the service, the user's work starts at once.
enum class Room { User, Agent };

// The calling thread's room: Agent on the threads of the agents' pools and
// inside an InRoom(Room::Agent); User elsewhere.
Room current_room();

// Sets the calling thread's room for a scope (a thread of its own that work
// of that room starts takes it over this way).
class InRoom {
 public:
  explicit InRoom(Room room);
  ~InRoom();
  InRoom(const InRoom&) = delete;
  InRoom& operator=(const InRoom&) = delete;

 private:
  Room m_before;
};

// A pool of named threads running jobs in the order they were posted. Threads
// start on demand, up to `max_threads`, and then live until the pool ends.
// Thread-safe. Destroying a pool runs the jobs already queued, then joins.
class Pool {
 public:
  // `name`: the threads' name, at most 15 characters (Linux limit); `room`:
  // whose work its threads do.
  Pool(std::string name, std::size_t max_threads, Room room = Room::User);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(std::function<void()> job);

  // Runs `fn` on the pool; its result or exception arrives through the future.
  template <class F>
  auto submit(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

 private:
  void work();

  const std::string m_name;
  const std::size_t m_max_threads;
  const Room m_room;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_jobs;
  std::vector<std::thread> m_threads;
  std::size_t m_idle = 0;
  bool m_stopping = false;
};

// The process's pools; created on first use and never destroyed (threads end
// with the process). Work that can run for minutes has pools of its own, so
// that it only ever waits behind work of its kind:
//   runtime():   short jobs (command bodies, HTTP calls), up to max(4, hardware threads).
//   blocking():  work that blocks a thread for a while (file walks, decoding,
//                encoding, device queries), up to 64 threads.
//   controls():  the recording controls and the status (start, stop, cancel,
//                keep, status), up to 8 threads: nothing long ever runs there.
//   long_work(): retranscriptions and summaries, up to 64 threads; a job
//                here may wait for uploads or the service, never for another
//                long_work job.
//   agent_calls(): the agents' calls that wait for the service (questions,
//                summaries asked over MCP), up to 64 threads: however many
//                of them the service holds, the user's own work never
//                queues behind them. A job here waits for no job.
//   uploads():   chunk uploads to the service, which wait there for their run's
//                upload permits, up to 64 threads; a job here waits for no job.
//   agent_work(): the long work agents start (retranscriptions), as long_work()
//                is the user's, up to kAgentWorkThreads threads; more waits
//                for a place there, never in the user's pools.
//   agent_uploads(): the chunk uploads of that work, as uploads() for the user's.
Pool& runtime();
Pool& blocking();
Pool& controls();
Pool& long_work();
Pool& agent_calls();
Pool& uploads();
Pool& agent_work();
Pool& agent_uploads();

// The uploads pool of the calling thread's room.
Pool& uploads_of_current_room();

// The threads of agent_calls().
inline constexpr std::size_t kAgentCallThreads = 64;
// The threads of agent_work().
inline constexpr std::size_t kAgentWorkThreads = 16;

// A wake-up signal holding at most one pending permit: `notify` with no one
// waiting leaves a permit that the next wait takes at once; several notifies
// before a wait leave still one; one notify wakes one waiter. Thread-safe;
// every Notify and timed wait shares one process-wide lock, held only for a
// few instructions.
class Notify {
 public:
  void notify();
  // Takes the permit, waiting for it when none is pending.
  void wait();
  // Waits for a permit at most `timeout` on the injectable clock, or until
  // `stop` is requested. True when a permit was taken.
  bool wait_for(std::chrono::steady_clock::duration timeout, std::stop_token stop = {});

 private:
  bool m_permit = false;  // guarded by the process-wide wait lock
};

// Waits `duration` on the injectable clock; false when `stop` ended it early.
bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop = {});

// Makes every timed wait look at the clock again (for a test clock that was
// moved forward).
void clock_advanced();

}  // namespace sorvalen::tasks
