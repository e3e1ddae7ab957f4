#include "base/clock.h"

#include <atomic>
#include <mutex>

namespace sorvalen::base {
namespace {

// Never destroyed: detached threads (call detection, watchers) may read the
// clock while the process exits.
std::shared_ptr<const Clock>& current() {
  static auto* c = new std::shared_ptr<const Clock>(std::make_shared<SystemClock>());
  return *c;
}
std::mutex& clock_mutex() {
  static auto* m = new std::mutex;
  return *m;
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
