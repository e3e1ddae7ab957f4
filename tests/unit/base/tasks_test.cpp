/*
 * Exercises the thread pool, the one-permit notification and the stoppable sleep. Tests of time
 * install a hand-moved clock, so a 60 s wait costs no real time. Those that advance it first block
 * until the waiting thread has read it: a deadline taken after the advance would lie beyond it and
 * never be reached.
 */
#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/diag.h"

namespace sorvalen {
namespace {

using namespace std::chrono_literals;

// A steady clock that moves only when told; reports its first reading so a
// test knows a wait has taken its deadline. (Mutex and condition rather than
// std::latch: GCC 12's latch wait can hang.)
class ManualClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(m_mutex);
    if (!m_read) {
      m_read = true;
      m_read_cv.notify_all();
    }
    return std::chrono::steady_clock::time_point(m_now);
  }
  void advance(std::chrono::steady_clock::duration d) {
    {
      std::lock_guard lock(m_mutex);
      m_now += d;
    }
    // Called with the mutex released: steady_now() takes the same non-recursive mutex, so a clock
    // read made from here would deadlock.
    tasks::clock_advanced();
  }
  void wait_first_read() {
    std::unique_lock lock(m_mutex);
    m_read_cv.wait(lock, [this] { return m_read; });
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_read_cv;
  std::chrono::steady_clock::duration m_now{std::chrono::hours(1)};
  // Never cleared, so wait_first_read() returns at once after any earlier reading; catching a
  // later one takes a new clock.
  mutable bool m_read = false;
};

class TasksClock : public ::testing::Test {
 protected:
  void SetUp() override { base::set_clock(clock); }
  void TearDown() override { base::set_clock(nullptr); }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST(TasksPool, RunsJobsInOrderAndHandsBackResultsAndExceptions) {
  std::vector<int> order;
  std::vector<std::string> lines;
  diag::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  {
    // A single thread runs the jobs in posting order, so the vectors need no lock; they are read
    // only after the join.
    tasks::Pool pool("test-pool", 1);
    for (int i = 0; i < 5; ++i) pool.post([&order, i] { order.push_back(i); });
    // A posted job has no future to carry its exception, which becomes a diag line; a submitted
    // one rethrows from get().
    pool.post([] { throw std::runtime_error("boom"); });
    auto value = pool.submit([] { return 42; });
    auto failing = pool.submit([]() -> int { throw std::runtime_error("bad"); });
    EXPECT_EQ(value.get(), 42);
    EXPECT_THROW(failing.get(), std::runtime_error);
    pool.post([&order] { order.push_back(99); });
  }  // drains, then joins
  // The sink holds a reference to lines, so it is replaced before that vector goes away.
  diag::set_sink({});
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
  EXPECT_EQ(lines, std::vector<std::string>{"[tasks] tarefa falhou: boom"});
}

TEST(TasksPool, ProcessPoolsRunConcurrentJobs) {
  // Four jobs that each wait for all four: they must run at the same time.
  // (A mutex and condition rather than std::latch, whose wait can hang in GCC 12.)
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  // With fewer than four threads the count stays below 4, and the test hangs instead of failing an
  // expectation.
  auto arrive_and_wait = [&] {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return arrived == 4; });
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 4; ++i) done.push_back(tasks::blocking().submit(arrive_and_wait));
  for (auto& f : done) f.get();
  EXPECT_EQ(tasks::runtime().submit([] { return 7; }).get(), 7);
}

TEST(TasksPool, JobsPostedWhileAThreadIsIdleRunTogether) {
  tasks::Pool pool("sorvalen-test", 8);
  pool.submit([] {}).get();  // one thread, now idle
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  auto arrive_and_wait = [&] {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return arrived == 4; });
  };
  std::vector<std::future<void>> done;
  // If all four jobs were left to the one idle thread, the first would wait at arrived == 1
  // forever.
  for (int i = 0; i < 4; ++i) done.push_back(pool.submit(arrive_and_wait));
  for (auto& f : done) f.get();
}

TEST_F(TasksClock, NotifyHoldsOnePermit) {
  tasks::Notify n;
  EXPECT_FALSE(n.wait_for(0s));
  n.notify();
  // A second notify while the permit is held adds nothing: one wait succeeds, the next finds none.
  n.notify();
  EXPECT_TRUE(n.wait_for(0s));
  EXPECT_FALSE(n.wait_for(0s));
  n.notify();
  n.wait();
  EXPECT_FALSE(n.wait_for(0s));
}

TEST_F(TasksClock, TimedWaitEndsWhenTheClockPassesTheDeadline) {
  tasks::Notify n;
  std::atomic<int> result{-1};
  std::jthread waiter([&] { result = n.wait_for(60s) ? 1 : 0; });
  clock->wait_first_read();
  // The deadline is the first reading plus 60 s, so this advance lands exactly on it, which
  // already counts as expired.
  clock->advance(60s);
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST_F(TasksClock, NotifyWakesAWaiterBeforeItsDeadline) {
  tasks::Notify n;
  std::atomic<int> result{-1};
  std::jthread waiter([&] { result = n.wait_for(60s) ? 1 : 0; });
  clock->wait_first_read();
  // One second short of the deadline, so only the notify can end the wait with true.
  clock->advance(59s);
  n.notify();
  waiter.join();
  EXPECT_EQ(result, 1);
}

TEST_F(TasksClock, StopEndsSleepAndWait) {
  std::atomic<int> slept{-1}, waited{-1};
  tasks::Notify n;
  std::jthread sleeper([&](std::stop_token st) { slept = tasks::sleep_for(1h, st) ? 1 : 0; });
  std::jthread waiter([&](std::stop_token st) { waited = n.wait_for(1h, st) ? 1 : 0; });
  // The clock stands still here, so only the stop can end either wait, whether it comes before or
  // after the thread begins waiting.
  sleeper.request_stop();
  waiter.request_stop();
  sleeper.join();
  waiter.join();
  EXPECT_EQ(slept, 0);
  EXPECT_EQ(waited, 0);

  auto fresh = std::make_shared<ManualClock>();  // its first reading is the sleep's own
  base::set_clock(fresh);
  std::jthread full([&] { slept = tasks::sleep_for(5s) ? 1 : 0; });
  fresh->wait_first_read();
  fresh->advance(5s);
  full.join();
  EXPECT_EQ(slept, 1);
}

}  // namespace
}  // namespace sorvalen
