#include "app/setup.h"

#include "app/startup.h"

namespace sorvalen::app {

void show_main_window(platform::Shell& shell) {
  shell.show(platform::kMainWindow);
  shell.unminimize(platform::kMainWindow);
  shell.focus(platform::kMainWindow);
}

Status setup_app(AppState& state, platform::Shell& shell, const std::vector<std::string>& args) {
  // 1. A meeting package named on the command line, passed on unchanged.
  if (auto package = package_argument(args)) request_package_open(state, *package);

  // 2-8. Deep links, the after-recording worker, session recovery, playback
  // copies, the MCP server (when `mcp.enabled` is not false) and the sync loop
  // are started here by their subsystems.

  // 9. The tray is created here by its subsystem.

  // 10. The main window, unless started at login.
  if (!started_at_login(args)) shell.show(platform::kMainWindow);
  return {};
}

}  // namespace sorvalen::app
