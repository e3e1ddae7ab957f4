// The desktop shell: the three windows with their web views, the page <-> back-end
// bridge (docs/bridge.md), the app's URI schemes and the event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/events.h"
#include "platform/icon.h"

namespace sorvalen::platform {

// The three windows, by label.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kWidgetWindow = "widget";
inline constexpr std::string_view kCallPromptWindow = "callprompt";

// The scheme of the app's own pages ("sorvalen-app://localhost/index.html").
inline constexpr std::string_view kAppScheme = "sorvalen-app";

// A command's reply: the result as JSON text, or the error text.
using CommandReply = tl::expected<std::string, std::string>;

// One command call from a page.
struct CommandCall {
  std::string name;
  std::string args_json;     // the page's argument object, untouched
  std::string window_label;  // the calling window
  // Answers the call; callable once, from any thread.
  std::function<void(CommandReply)> reply;
};

// Handles a command call. Called on the one command thread (never the
// event-loop thread), one call at a time in the order the pages sent them;
// may answer later from another thread (async commands).
using CommandHandler = std::function<void(CommandCall call)>;

// A file served to a page.
struct Resource {
  std::string content_type;
  std::string bytes;
};
// Looks a page resource up by its request path (e.g. "/assets/x.js"). Any thread.
using ResourceSource = std::function<std::optional<Resource>(std::string_view path)>;

// A request to one of the extra URI schemes (e.g. the audio scheme).
struct SchemeRequest {
  std::string uri;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
};
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Answers a scheme request; `respond` may be called later, from any thread, once.
using SchemeHandler = std::function<void(SchemeRequest request, std::function<void(SchemeResponse)> respond)>;

struct ShellOptions {
  std::string app_version;                    // answered to "shell:app_version"
  WindowIcon window_icon;                     // every window's icon (none when empty)
  ResourceSource resources;                   // the app scheme's files
  CommandHandler commands;                    // the application commands
  std::vector<std::pair<std::string, SchemeHandler>> extra_schemes;
  // Opens an outside address in the user's browser (links the pages may not navigate to).
  std::function<void(const std::string& uri)> open_external;
  // Called on the event-loop thread when a window is asked to close (window
  // manager or page). Return true to keep the default (the window is hidden,
  // never destroyed; `main` saves its window state first); the window
  // callbacks plug in here.
  std::function<bool(std::string_view label)> on_close_requested;
  // The page's "shell:update_check", "shell:update_install" and "shell:restart"
  // (op "check", "install", "restart"); called on the event-loop thread, may
  // answer later from any thread. Unset: updates are not available.
  std::function<void(std::string_view op, std::function<void(CommandReply)> reply)> updates;
  // Called once on the event-loop thread when the loop is ready (the setup hook).
  std::function<void()> on_ready;
  // Tests only: the body of an async JavaScript function run in `main` once its
  // page has loaded; its result is printed on standard output as one line
  // "probe: {"result": ..., "visible": {label: bool, ...}}". With `probe_exit`
  // the loop then ends with exit code 0.
  std::string probe_script;
  bool probe_exit = false;
};

// Window and loop operations. Unless noted, call them on the event-loop thread.
class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `fn` on the event-loop thread. Any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Sends an event to the windows (payload as JSON data). Any thread.
  virtual void emit(std::string_view name, const nlohmann::json& payload, events::Target target) = 0;

  // Window requests by label; false when there is no such window.
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  virtual bool unminimize(std::string_view label) = 0;
  virtual bool focus(std::string_view label) = 0;
  virtual bool is_visible(std::string_view label) const = 0;
  // Runs `fn` once, on the event-loop thread, after the window has first been
  // mapped on the screen (posted at once when it already has been), behind the
  // drawing that is due; never when the window is never shown. Work that
  // starts here does not delay the window.
  virtual void when_mapped(std::string_view label, std::function<void()> fn) = 0;

  // Window state of `main` (size, position, maximized) in ".window-state.json"
  // of the app's configuration folder, saved only while the window is on the
  // screen (a hidden window keeps the state its hiding saved). Failures are
  // ignored.
  virtual void save_window_state() = 0;
  virtual void restore_window_state(std::string_view label) = 0;

  // Runs the event loop until quit(); returns the exit code.
  virtual int run() = 0;
  virtual void quit(int exit_code) = 0;
};

// The desktop shell of this platform: creates the main window (hidden) and
// registers the schemes; the two floating windows follow, hidden, once the
// main window is on the screen (or after the setup hook when it stays hidden,
// or when first asked for). Call on the main thread, once.
[[nodiscard]] tl::expected<std::unique_ptr<Shell>, std::string> create_shell(ShellOptions options,
                                                                             int& argc, char**& argv);

}  // namespace sorvalen::platform
