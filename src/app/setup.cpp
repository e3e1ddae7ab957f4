#include "app/setup.h"

#include <thread>

#include "app/callbacks.h"
#include "app/startup.h"
#include "mcp/server.h"
#include "store/sync.h"

namespace sorvalen::app {

void show_main_window(platform::Shell& shell) {
  shell.show(platform::kMainWindow);
  shell.unminimize(platform::kMainWindow);
  shell.focus(platform::kMainWindow);
}

Status setup_app(AppState& state, platform::Shell& shell, const std::vector<std::string>& args) {
  // 1. A meeting package named on the command line, passed on unchanged.
  if (auto package = package_argument(args)) request_package_open(state, *package);

  // 2. Deep links: every "sorvalen:" argument of this launch goes to the
  // sign-in completion (a second launch's arguments arrive through
  // on_second_instance).
  route_deep_link_arguments(state, args);

  // 3-6. The after-recording worker, session recovery and the playback copies
  // are started here by their subsystems.

  // 7. The MCP server, unless `mcp.enabled` is the boolean false; never awaited.
  if (state.mcp_status && state.mcp_status->snapshot().enabled) {
    mcp::AppHandle handle;
    handle.status = state.mcp_status;
    std::thread([handle, port = state.mcp_port] { mcp::serve(handle, port); }).detach();
  }

  // 8. The sync loop, with its wake-up signal; it lives as long as the process.
  sync::create_trigger();
  state.wake_sync = sync::signal_trigger;
  if (state.config) {
    sync::Context context;
    context.config = state.config.get();
    context.session_busy = [&state](std::string_view id) { return state.session_busy && state.session_busy(id); };
    std::jthread([context](std::stop_token stop) { sync::run_loop(context, stop); }).detach();
  }

  // 9. The tray is created here by its subsystem.

  // 10. The main window: its saved size, position and maximized state, then
  // shown unless started at login.
  shell.restore_window_state(platform::kMainWindow);
  if (!started_at_login(args)) shell.show(platform::kMainWindow);
  return {};
}

}  // namespace sorvalen::app
