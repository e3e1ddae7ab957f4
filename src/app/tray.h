// The tray icon's menu, its once-a-second refresh, its actions and the
// two-step in-app update (check, then install and restart).
//
// Locks: TrayState has three locks (menu items, menu_recording, update
// status) plus the one around the icon; each is taken alone, only for a read
// or a write, and never while SessionManager::mutex is held.
// Threads: handle_menu_event runs on the event-loop thread; the actions
// (on_record, on_cancel, run_update, on_quit) and refresh run as tasks or on
// the refresh thread; the platform tray carries changes to the event loop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.h"
#include "app/updater.h"
#include "platform/shell.h"
#include "platform/tray.h"

namespace sorvalen::tray {

// The in-app update's state.
struct UpdateStatus {
  // Installed: in place, the restart waits until nothing records or transcribes.
  enum class Kind { Idle, Checking, UpToDate, Available, Installing, Installed, Failed };
  Kind kind = Kind::Idle;
  std::optional<updater::UpdateInfo> update;  // Available
  std::string version;                         // Available, Installing, Installed

  static UpdateStatus available(updater::UpdateInfo info) {
    UpdateStatus s{Kind::Available, std::nullopt, info.version};
    s.update = std::move(info);
    return s;
  }
  static UpdateStatus installing(std::string v) { return {Kind::Installing, std::nullopt, std::move(v)}; }
};

// The record item and the update item of the menu last built.
struct MenuItems {
  platform::TrayItemHandle record;
  platform::TrayItemHandle update;
};

class TrayState {
 public:
  // What the actions reach besides AppState. Set before the tray is used.
  std::shared_ptr<platform::Desktop> desktop;
  platform::Shell* shell = nullptr;                 // window state and quit (event-loop thread)
  std::function<void(std::function<void()>)> post;  // runs on the event-loop thread
  std::function<updater::Settings()> update_settings = updater::default_settings;
  // Makes the platform's tray icon with the menu handler (the setup hook's
  // step; unset in tests that build no tray).
  std::function<Result<std::shared_ptr<platform::Tray>>(std::function<void(std::string_view)>)> make_icon;
  std::shared_ptr<base::http::Transport> http;      // null: the shared client
  // Replaces the process after an install with the new image run with
  // `args`; returns only on failure.
  std::function<Status(const updater::Settings&, std::vector<std::string> args)> restart =
      [](const updater::Settings& s, std::vector<std::string> args) {
        return updater::restart(s.executable, std::move(args));
      };

  std::shared_ptr<platform::Tray> icon() const {
    std::lock_guard lock(m_icon_mutex);
    return m_icon;
  }
  void set_icon(std::shared_ptr<platform::Tray> icon) {
    std::lock_guard lock(m_icon_mutex);
    m_icon = std::move(icon);
  }

  std::optional<MenuItems> items() const {
    std::lock_guard lock(m_items_mutex);
    return m_items;
  }
  void set_items(MenuItems items) {
    std::lock_guard lock(m_items_mutex);
    m_items = std::move(items);
  }
  bool menu_recording() const {
    std::lock_guard lock(m_recording_mutex);
    return m_menu_recording;
  }
  // Stores the new value and returns the old one.
  bool exchange_menu_recording(bool recording) {
    std::lock_guard lock(m_recording_mutex);
    return std::exchange(m_menu_recording, recording);
  }
  UpdateStatus update_status() const {
    std::lock_guard lock(m_status_mutex);
    return m_update_status;
  }
  void store_update_status(UpdateStatus status) {
    std::lock_guard lock(m_status_mutex);
    m_update_status = std::move(status);
  }
  // Runs `change` on the status under one hold of its lock (test and set).
  template <class F>
  auto with_update_status(F change) {
    std::lock_guard lock(m_status_mutex);
    return change(m_update_status);
  }

  // The page's update operations remember the update their last check found.
  std::optional<updater::UpdateInfo> page_update() const {
    std::lock_guard lock(m_page_mutex);
    return m_page_update;
  }
  void set_page_update(std::optional<updater::UpdateInfo> update) {
    std::lock_guard lock(m_page_mutex);
    m_page_update = std::move(update);
  }
  // An installed update whose restart waits for the app to be idle.
  struct DueRestart {
    updater::Settings settings;
    std::string version;
  };
  std::optional<DueRestart> restart_due() const {
    std::lock_guard lock(m_restart_mutex);
    return m_restart_due;
  }
  void set_restart_due(std::optional<DueRestart> due) {
    std::lock_guard lock(m_restart_mutex);
    m_restart_due = std::move(due);
  }
  // One restart at a time: true for the caller that may go on.
  bool begin_restart() { return !m_restarting.exchange(true); }
  void end_restart() { m_restarting = false; }

 private:
  mutable std::mutex m_icon_mutex;
  std::shared_ptr<platform::Tray> m_icon;
  mutable std::mutex m_items_mutex;
  std::optional<MenuItems> m_items;
  mutable std::mutex m_recording_mutex;
  bool m_menu_recording = false;
  mutable std::mutex m_status_mutex;
  UpdateStatus m_update_status;
  mutable std::mutex m_page_mutex;
  std::optional<updater::UpdateInfo> m_page_update;
  mutable std::mutex m_restart_mutex;
  std::optional<DueRestart> m_restart_due;
  std::atomic<bool> m_restarting{false};

 public:
  // The refresh loop (last member: stopped and joined before the rest goes).
  std::jthread refresh_thread;
};

// "MM:SS" below an hour, "H:MM:SS" from then on; negative counts as 0.
std::string clock_text(double elapsed_seconds);

// The update item's text for the status, in the interface language.
std::string update_label(const UpdateStatus& status);

// The MCP server's status line, in the interface language.
std::string mcp_status_line(const mcp::McpStatus& status);

// Builds and registers a menu for the recording state (not put on the icon)
// and remembers its record and update items.
[[nodiscard]] Result<platform::TrayMenuId> build_menu(app::AppState& state, platform::Tray& icon, bool recording);

// Builds the idle menu, puts it on `icon` with the tooltip "Sorvalen" and
// makes the icon the tray's.
[[nodiscard]] Status create(app::AppState& state, std::shared_ptr<platform::Tray> icon);

// One refresh: menu shape after the recording state, clock in the tooltip and
// on the record item.
void refresh(app::AppState& state);
// Refreshes once a second until `stop` (first tick at once; late ticks run at once).
void refresh_loop(app::AppState& state, std::stop_token stop);

Status reset_tooltip(app::AppState& state);
void show_message(app::AppState& state, std::string text);

// The tray side of an interface-language change: a new menu in the new
// language and the plain tooltip.
void apply_language(app::AppState& state);

// The menu handler (event-loop thread).
void handle_menu_event(app::AppState& state, std::string_view id);

void on_record(app::AppState& state);
void on_cancel(app::AppState& state);
void run_update(app::AppState& state);
void on_quit(app::AppState& state);
void set_update_status(app::AppState& state, UpdateStatus status);

// The page's update operations: the newer update ({"version"}) or null; and
// installing the update the last check found (checking first when none),
// without restarting (the page restarts when the app is idle).
[[nodiscard]] Result<std::optional<std::string>> page_check(app::AppState& state);
[[nodiscard]] Status page_install(app::AppState& state);

// Starts the installed update in place of this process once nothing records,
// transcribes or summarises and the page holds no unsaved work, as the user
// left the app: the main window's
// size and position are saved, and the new image is run with
// app::restart_arguments (hidden again only when the main window is hidden
// now; with the package the page has offered and the user has neither
// imported nor declined). Whether the app is idle is looked at right before
// the exec, under SessionManager::mutex, which the exec keeps: nothing can
// start in between. While the app is busy the restart is due: the tray's
// update item says so, and the tray's refresh restarts once the app is idle
// (restart_if_due). Used by the tray's install and the page's restart. Waits
// for the event-loop thread, so call it from a task, never from that thread.
// Returns (success) when the restart is due, else only on failure.
[[nodiscard]] Status restart_after_update(app::AppState& state, const updater::Settings& settings,
                                         std::string version);
// The due restart when the app is idle now; nothing when none is due or the
// app is busy. The tray's refresh loop calls it at each tick.
[[nodiscard]] Status restart_if_due(app::AppState& state);

}  // namespace sorvalen::tray
