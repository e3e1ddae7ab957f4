#include "app/setup.h"

#include <pthread.h>

#include <thread>

#include "app/callbacks.h"
#include "app/startup.h"
#include "app/tray.h"
#include "base/diag.h"
#include "base/tasks.h"
#include "mcp/server.h"
#include "recording/control.h"
#include "recording/worker.h"
#include "store/sync.h"
#include "transcribe/batch.h"

namespace sorvalen::app {

void show_main_window(platform::Shell& shell) {
  shell.show(platform::kMainWindow);
  shell.unminimize(platform::kMainWindow);
  shell.focus(platform::kMainWindow);
}

void start_recording_pipeline(AppState& state) {
  if (!state.sessions || !state.worker_queue) return;
  worker::Context context{state.config, state.sessions.get(), nullptr, nullptr};
  // The thread keeps the manager and the queue alive for as long as it runs.
  std::thread([context, sessions = state.sessions, queue = state.worker_queue] {
    pthread_setname_np(pthread_self(), "sorvalen-worker");
    (void)sessions;
    worker::run(context, *queue);
  }).detach();
  for (worker::WorkerJob& job : worker::recover_interrupted()) commands::hand_to_worker(*state.sessions, std::move(job));
  tasks::blocking().post([sessions = state.sessions] { worker::encode_playback_mp3_at_setup(*sessions); });
  tasks::blocking().post([] { transcribe::sweep_stale_temp_dirs(); });
}

namespace {

// The second stage of the setup hook, on the event-loop thread once the main
// window is on the screen (or at once when a start at login leaves it hidden):
// nothing here is needed to show the window, so none of it delays it.
void start_services(AppState& state, platform::Shell& shell, bool window_shown) {
  // 7. The MCP server, unless `mcp.enabled` is the boolean false; never awaited.
  if (state.mcp_status && state.mcp_status->snapshot().enabled) {
    mcp::AppHandle handle;
    handle.status = state.mcp_status;
    handle.sessions = state.sessions;
    handle.config = state.config;
    handle.wake_sync = [&state] {
      if (state.wake_sync) state.wake_sync();
    };
    std::thread([handle, port = state.mcp_port] { mcp::serve(handle, port); }).detach();
  }

  // 8. The sync loop, with its wake-up signal; it lives as long as the process.
  sync::create_trigger();
  if (state.config) {
    sync::Context context;
    context.config = state.config.get();
    context.busy = [sessions = state.sessions](std::string_view id) { return sessions && sessions->busy(id); };
    std::jthread([context](std::stop_token stop) { sync::run_loop(context, stop); }).detach();
  }

  // 9. The tray icon with its menu and its once-a-second refresh. The main
  // window is already up, so a tray that cannot be made no longer stops the
  // app: it is logged and the app runs without it; after a start at login,
  // where the tray would have been the only thing on the screen, the main
  // window is shown in its place.
  if (state.tray && state.tray->make_icon) {
    auto made = [&state]() -> Status {
      auto icon = SV_TRY(state.tray->make_icon([&state](std::string_view id) { tray::handle_menu_event(state, id); }));
      return tray::create(state, std::move(icon));
    }();
    if (!made) {
      diag::log("sorvalen", "tray: " + made.error().full() + "; running without the tray icon");
      if (!window_shown) show_main_window(shell);
      return;
    }
    state.tray->refresh_thread = std::jthread([&state](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "sorvalen-tray");
      tray::refresh_loop(state, stop);
    });
  }
}

}  // namespace

void setup_app(AppState& state, platform::Shell& shell, const std::vector<std::string>& args) {
  // 1. A meeting package named on the command line, passed on unchanged.
  if (auto package = package_argument(args)) request_package_open(state, *package);

  // 2. Deep links: every "sorvalen:" argument of this launch goes to the
  // sign-in completion (a second launch's arguments arrive through
  // on_second_instance).
  route_deep_link_arguments(state, args);

  // The sync loop's wake-up, set before any page or agent can call it: until
  // the second stage creates the signal, a wake-up does nothing.
  state.wake_sync = sync::signal_trigger;

  // 3-6. The after-recording worker, then the sessions a previous run left
  // unfinished, then the playback copies that are missing.
  start_recording_pipeline(state);

  // 10. The main window: its saved size, position and maximized state, then
  // shown unless started at login.
  shell.restore_window_state(platform::kMainWindow);
  const bool window_shown = !started_at_login(args);
  if (window_shown) shell.show(platform::kMainWindow);

  // 7-9. The MCP server, the sync loop and the tray, once the window is up.
  auto services = [&state, &shell, window_shown] { start_services(state, shell, window_shown); };
  if (window_shown) {
    shell.when_mapped(platform::kMainWindow, std::move(services));
  } else {
    shell.post(std::move(services));
  }
}

}  // namespace sorvalen::app
