#include "base/events.h"

#include <mutex>

namespace sorvalen::events {
namespace {

std::mutex& emitter_mutex() {
  static std::mutex m;
  return m;
}
Emitter& current() {
  static Emitter e;
  return e;
}

}  // namespace

void set_emitter(Emitter emitter) {
  std::lock_guard lock(emitter_mutex());
  current() = std::move(emitter);
}

void emit(std::string_view name, const nlohmann::json& payload, Target target) {
  Emitter e;
  {
    std::lock_guard lock(emitter_mutex());
    e = current();
  }
  if (!e) return;
  try {
    e(name, payload, target);
  } catch (...) {
    // An emitter failure must never reach the store operation that announced a change.
  }
}

}  // namespace sorvalen::events
