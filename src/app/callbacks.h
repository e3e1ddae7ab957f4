// The window, run, second-instance and deep-link callbacks. Each runs on the
// event-loop thread; none keeps state of its own and every failure inside
// them is ignored without a message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "platform/shell.h"
#include "store/account.h"

namespace sorvalen::app {

// A close request of `main` hides it after saving the window state of the
// tracked windows, and returns false (the shell's default is prevented). Any
// other window is left to the shell's default (returns true).
bool on_window_event(platform::Shell& shell, std::string_view label);

// What the desktop reports about the running application.
enum class RunEvent {
  Ready,
  Reopen,  // activated again while running (Linux: a repeated launch arrives as a second instance)
  ExitRequested,
  Exit,
  Other,
};
// The reopen event shows the main window; every other event is ignored.
void on_run_event(AppState& state, RunEvent event);

// Listener of deep-link URLs: the payload must be a JSON array whose every
// element is a string holding a valid absolute URL (else nothing happens,
// not even for the valid ones); then one sign-in completion task starts per
// URL, in array order, through state.spawn (inline when unset).
void on_deep_link(AppState& state, std::string_view payload);

// True for an argument naming a deep link: it starts with "sorvalen:" (the
// scheme in any ASCII letter case).
bool is_deep_link_argument(std::string_view argument);

// Hands every deep-link argument after the program path to on_deep_link, one
// event per argument (so one bad argument never drops another). Used for the
// first launch's own arguments and for every second launch's.
void route_deep_link_arguments(AppState& state, const std::vector<std::string>& args);

// What a sign-in completion needs: the shared SignInState and configuration,
// the main window's focus, and the service's request loop on the shared client.
account::CompletionContext completion_context(AppState& state);

}  // namespace sorvalen::app
