// The shared application state: created once by start-up and reached by the
// commands, the callbacks and the background tasks for the whole process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/status.h"
#include "recording/session_manager.h"
#include "recording/worker_queue.h"
#include "store/account.h"
#include "store/config.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "platform/playback_route.h"

namespace sorvalen::tray {
class TrayState;
}

namespace sorvalen::app {

// The meeting-package path that the user asked to open from outside the app
// (command line or a second launch) and that the main window has not taken yet.
//
// The page only holds text, so a path whose bytes are not UTF-8 reaches it as
// a display text; the raw path is kept here beside that text, and the package
// commands turn the text the page sends back into the file's real path.
class PendingPackage {
 public:
  // How many display texts keep their raw path (the latest win).
  static constexpr std::size_t kKeptPaths = 16;

  // Replaces any earlier path: `text` is what the page is given, `raw` the
  // file's path as the system names it. Thread-safe.
  void store(std::string text, std::optional<std::string> raw = std::nullopt) {
    std::lock_guard lock(m_mutex);
    if (raw && *raw != text) {
      std::erase_if(m_raw, [&](const auto& kept) { return kept.first == text; });
      if (m_raw.size() == kKeptPaths) m_raw.erase(m_raw.begin());
      m_raw.emplace_back(text, std::move(*raw));
    }
    m_path = std::move(text);
  }
  // Takes the path out, leaving none; the path is then offered (the page
  // asks the user) until settled. Thread-safe.
  std::optional<std::string> take() {
    std::lock_guard lock(m_mutex);
    if (m_path) m_offered = m_path;
    return std::exchange(m_path, std::nullopt);
  }
  // The user imported or declined the package at `text`. Thread-safe.
  void settle(std::string_view text) {
    std::lock_guard lock(m_mutex);
    if (m_offered == text) m_offered.reset();
  }
  // The file of the package the user has not answered yet (not taken, or
  // offered and neither imported nor declined), for a restart to offer again.
  // Thread-safe.
  std::optional<std::string> undecided() const {
    std::lock_guard lock(m_mutex);
    const std::optional<std::string>& text = m_path ? m_path : m_offered;
    if (!text) return std::nullopt;
    return raw_path(*text);
  }
  // The file a path from the page names: the raw path behind a display text
  // handed out here, else the text itself. Thread-safe.
  std::string file_path(std::string_view text) const {
    std::lock_guard lock(m_mutex);
    return raw_path(text);
  }

 private:
  std::string raw_path(std::string_view text) const {
    for (auto it = m_raw.rbegin(); it != m_raw.rend(); ++it) {
      if (it->first == text) return it->second;
    }
    return std::string(text);
  }

  mutable std::mutex m_mutex;
  std::optional<std::string> m_path;
  std::optional<std::string> m_offered;  // taken by the page, not answered yet
  std::vector<std::pair<std::string, std::string>> m_raw;  // display text → raw path, oldest first
};

struct AppState {
  std::shared_ptr<config::Config> config;          // always set
  std::shared_ptr<mcp::McpStatusCell> mcp_status;  // always set
  std::uint16_t mcp_port = mcp::kDefaultPort;      // the port the MCP server is started on
  PendingPackage pending_package;
  // The pending browser sign-in.
  account::SignInState sign_in;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::Autostart> autostart;
  // Moves the web processes' playback to the chosen output; none: not routed (tests).
  std::shared_ptr<platform::PlaybackRouter> playback_route;
  // The after-recording worker's queue (its one receiver is the worker).
  std::shared_ptr<worker::WorkerQueue> worker_queue;
  // The recording in progress and the sessions being transcribed.
  std::shared_ptr<recording::SessionManager> sessions;
  // Shows, unminimizes and focuses the main window (posted to the event-loop
  // thread, so any thread may call it); empty when there is no shell (tests).
  std::function<void()> show_main_window;
  // Starts a task on the asynchronous runtime (async commands, background work).
  std::function<void(std::function<void()>)> spawn;
  // Starts a recording control or the status off every pool that long work
  // can fill, and long work (retranscription, summary) where it delays only
  // its own kind; empty: `spawn`.
  std::function<void(std::function<void()>)> spawn_control;
  std::function<void(std::function<void()>)> spawn_long;
  // Wakes the sync loop (does nothing until the sync loop exists).
  std::function<void()> wake_sync;
  // Brings the tray menu into the current interface language (set once the tray exists).
  std::function<void()> refresh_tray_language;
  // The tray's menu items, recording state and update status (app/tray.h).
  std::shared_ptr<tray::TrayState> tray;
  // The page holds work not yet saved (transcript edits, notes being typed),
  // as it last said: an update's restart waits for it.
  std::atomic<bool> page_unsaved{false};
};

}  // namespace sorvalen::app
