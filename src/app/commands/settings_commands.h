// The commands of the settings screen and the health check.
#pragma once

#include "app/commands/command.h"

namespace sorvalen::commands {

Outcome is_macos(app::AppState& state, const Args& args);
Outcome set_ui_language(app::AppState& state, const Args& args);
Outcome autostart_enabled(app::AppState& state, const Args& args);
Outcome set_autostart(app::AppState& state, const Args& args);
Outcome set_audio_device(app::AppState& state, const Args& args);
Outcome recordings_usage(app::AppState& state, const Args& args);
Outcome prune_recordings(app::AppState& state, const Args& args);

}  // namespace sorvalen::commands
