// Shared between the GTK shell's files (windows, bridge). GTK thread only unless noted.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "platform/shell.h"

namespace sorvalen::platform::gtk {

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  class GtkShell* shell = nullptr;
  // The last primary-button press on the page, for "start_dragging".
  bool have_press = false;
  guint press_button = 0;
  gint press_root_x = 0, press_root_y = 0;
  guint32 press_time = 0;
  int width = 0, height = 0;  // last allocated size, for "window:resized"
  bool mapped = false;         // has been on the screen
  std::vector<std::function<void()>> when_mapped;  // waiting for the first map
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;

  [[nodiscard]] bool init();  // creates the context and the main window

  void post(std::function<void()> fn) override;
  void emit(std::string_view name, const nlohmann::json& payload, events::Target target) override;
  bool show(std::string_view label) override;
  bool hide(std::string_view label) override;
  bool unminimize(std::string_view label) override;
  bool focus(std::string_view label) override;
  bool is_visible(std::string_view label) const override;
  void when_mapped(std::string_view label, std::function<void()> fn) override;
  void save_window_state() override;
  void restore_window_state(std::string_view label) override;
  int run() override;
  void quit(int exit_code) override;

  // The window by label; a floating window not made yet is made now (hidden).
  Window* find(std::string_view label);
  const ShellOptions& options() const { return m_options; }

  // Asks a window to close: the close handler decides; windows are only ever hidden.
  void request_close(Window& w);

  // The bridge's reply to a call (GTK thread).
  void handle_message(Window& w, JSCValue* message, WebKitScriptMessageReply* reply);

  // The window reached the screen for the first time: after `main`, the
  // floating windows are made, then what waited for the window runs (both
  // behind the drawing that is due).
  void on_first_map(Window& w);

 private:
  Window* create_window(std::string_view label);
  Window* existing(std::string_view label) const;
  // Makes the floating windows that do not exist yet (hidden, pages loading):
  // not needed for the first sight of `main`, so made once it is up.
  void create_floating_windows();

  ShellOptions m_options;
  WebKitWebContext* m_context = nullptr;
  GdkPixbuf* m_icon = nullptr;  // the windows' icon, from the options
  bool m_accelerated = true;     // accelerated compositing: only with a GPU (see init)
  std::vector<std::unique_ptr<Window>> m_windows;
  // Delivers the page's commands off the GTK thread, one at a time in arrival
  // order: sync and inline commands run here to the end, so two writes sent in
  // order land in that order; async commands only start their task here and
  // run beside it.
  tasks::Pool m_commands{"sorvalen-cmd", 1};
  int m_exit_code = 0;
};

// The script injected at document start into every page of a window.
std::string bridge_script(std::string_view label);

// The page's content security policy.
extern const char* const kContentSecurityPolicy;

// "shell:*" calls; replies through `reply` on the GTK thread.
void handle_shell_call(GtkShell& shell, Window& caller, const std::string& name, const nlohmann::json& args,
                       std::function<void(CommandReply)> reply);

}  // namespace sorvalen::platform::gtk
