#include "base/clock.h"

#include <atomic>
#include <mutex>

namespace sorvalen::base {
namespace {

std::shared_ptr<const Clock>& current() {
  static std::shared_ptr<const Clock> c = std::make_shared<SystemClock>();
  return c;
}
std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::shared_ptr<const Clock> clock() {
  std::lock_guard lock(clock_mutex());
  return current();
}

void set_clock(std::shared_ptr<const Clock> replacement) {
  std::lock_guard lock(clock_mutex());
  current() = replacement ? std::move(replacement) : std::make_shared<SystemClock>();
}

double wall_seconds() {
  auto d = clock()->wall_now().time_since_epoch();
  return std::chrono::duration<double>(d).count();
}

}  // namespace sorvalen::base
