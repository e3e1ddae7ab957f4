// The setup hook: runs once on the event-loop thread when the loop is ready and
// puts the application to work.
#pragma once

#include <string>
#include <vector>

#include "app/state.h"
#include "platform/shell.h"

namespace sorvalen::app {

// In order: the package path from the command line, the deep links, the
// recording pipeline (worker, session recovery, playback copies) and the main
// window, shown unless the process was started at login ("--autostart").
// What the user does not wait for at start (the MCP server, the sync loop and
// the tray: each added by its own subsystem in the second stage) starts once
// the main window is on the screen, or straight after the hook when the
// window stays hidden. Nothing fails the hook: a tray that cannot be made is
// logged, and the app runs without it (see setup.cpp).
void setup_app(AppState& state, platform::Shell& shell, const std::vector<std::string>& args);

// The after-recording worker (a thread of its own), the recovery of the
// sessions a previous run left recording or processing (queued in listing
// order, on this thread) and the sweep of missing playback copies (on the pool
// for blocking work). Nothing when the state has no session manager (tests).
void start_recording_pipeline(AppState& state);

// Shows the main window, leaves the minimized state and focuses it; each
// request's failure is ignored. Event-loop thread.
void show_main_window(platform::Shell& shell);

}  // namespace sorvalen::app
