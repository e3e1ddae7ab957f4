// A clock for tests whose monotonic time moves only when the test says so;
// the wall clock is the real one.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"

namespace sorvalen::testing {

class ManualClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(m_mutex);
    return m_now;
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(m_mutex);
    m_now += d;
  }

 private:
  mutable std::mutex m_mutex;
  std::chrono::steady_clock::time_point m_now{std::chrono::hours(1000)};
};

}  // namespace sorvalen::testing
