// The setup hook: runs once on the event-loop thread when the loop is ready and
// puts the application to work.
#pragma once

#include <string>
#include <vector>

#include "app/state.h"
#include "platform/shell.h"

namespace sorvalen::app {

// In order: the package path from the command line, the background tasks
// (worker, session recovery, playback copies, MCP server, sync loop: each
// added by its own subsystem here), the tray, and last the main window, shown
// unless the process was started at login ("--autostart").
[[nodiscard]] Status setup_app(AppState& state, platform::Shell& shell, const std::vector<std::string>& args);

// Shows the main window, leaves the minimized state and focuses it; each
// request's failure is ignored. Event-loop thread.
void show_main_window(platform::Shell& shell);

}  // namespace sorvalen::app
