// Injectable wall and monotonic clocks, so that tests never sleep for timers.
#pragma once

#include <chrono>
#include <memory>

namespace sorvalen::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970-01-01 UTC.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

// The process's clock; tests may replace it (set_clock) before starting work.
std::shared_ptr<const Clock> clock();
void set_clock(std::shared_ptr<const Clock> replacement);  // nullptr restores SystemClock

// Wall time as seconds since 1970 with fraction.
double wall_seconds();

}  // namespace sorvalen::base
