#include "store/session_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sorvalen::store {
namespace {

TEST(SessionLock, ExcludesTheSameIdOnly) {
  SessionLock held = lock_session("20260314-093005-123");
  ASSERT_TRUE(held.owns_lock());
  EXPECT_FALSE(try_lock_session("20260314-093005-123").owns_lock());
  EXPECT_TRUE(try_lock_session("20260314-093005-124").owns_lock());

  SessionLock moved = std::move(held);
  EXPECT_FALSE(held.owns_lock());
  EXPECT_FALSE(try_lock_session("20260314-093005-123").owns_lock());
  moved.unlock();
  moved.unlock();  // idempotent
  EXPECT_TRUE(try_lock_session("20260314-093005-123").owns_lock());
}

// Many threads doing an unguarded read-change-write of one counter under the
// session lock lose no increment.
TEST(SessionLock, SerialisesLoadChangeSave) {
  int counter = 0;  // stands in for a session's record on disk
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        SessionLock lock = lock_session("s");
        if (inside.fetch_add(1) != 0) overlap = true;
        int loaded = counter;
        counter = loaded + 1;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8 * 2000);
  EXPECT_FALSE(overlap.load());
}

}  // namespace
}  // namespace sorvalen::store
