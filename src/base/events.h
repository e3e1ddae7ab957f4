// Events from the back end to the front-end windows: a name "topic:action" and
// a JSON payload. The desktop shell installs the real emitter at start; until
// then (and in unit tests without one) events go nowhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sorvalen::events {

enum class Target {
  All,   // every window
  Main,  // the main window alone
};

using Emitter = std::function<void(std::string_view name, const nlohmann::json& payload, Target target)>;

// Replaces the process's emitter (an empty function discards events). Thread-safe.
void set_emitter(Emitter emitter);

// Sends an event; callable from any thread. Never throws.
void emit(std::string_view name, const nlohmann::json& payload = nullptr, Target target = Target::All);

}  // namespace sorvalen::events
