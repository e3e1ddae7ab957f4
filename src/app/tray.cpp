/*
 * Builds the tray icon's menu, keeps it in step with the recording, and carries an update from
 * check to restart. The icon, menu item ids, update status and due restart are shared through
 * state.tray, which the menu actions and the refresh thread both use. A click enters
 * handle_menu_event, which hands the longer actions to spawn; refresh_loop redraws once a second.
 * After an install, restart_after_update records a due restart, and restart_if_due is tried at
 * once and again on each tick until nothing is left to interrupt. create must succeed before the
 * other functions have an icon to change.
 */
#include "app/tray.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/startup.h"
#include "base/clock.h"
#include "base/diag.h"
#include "base/events.h"
#include "base/paths.h"
#include "base/tasks.h"
#include "base/texts.h"
#include "recording/control.h"

namespace sorvalen::tray {
namespace {

using platform::TrayMenuItem;
using Kind = UpdateStatus::Kind;

// The language is chosen at the moment of the call, so labels already on the menu change only when
// they are set again or the menu is rebuilt, as apply_language does.
std::string text(std::string_view pt, std::string_view en) { return std::string(texts::pick(pt, en)); }

TrayMenuItem item(std::string id, std::string label, bool enabled = true) {
  return {TrayMenuItem::Kind::Item, std::move(id), std::move(label), enabled, {}};
}
TrayMenuItem separator() { return {TrayMenuItem::Kind::Separator, {}, {}, true, {}}; }

// Installed counts as busy because the restart is still waiting: the update item stays disabled
// until then.
bool busy_updating(Kind kind) { return kind == Kind::Checking || kind == Kind::Installing || kind == Kind::Installed; }

// Something a restart would cut short: a recording, a transcription (queued
// or running), a summary. Under SessionManager::mutex.
bool working(const recording::SessionManager& sessions) {
  return sessions.active.has_value() || !sessions.transcribing.empty() || !sessions.summarizing.empty();
}

// A copy taken under the sessions mutex, so callers can use it without holding the lock; the real
// state may have moved on since.
struct RecordingNow {
  bool recording = false;
  double started_at = 0;
  bool transcribing = false;
};

RecordingNow recording_now(app::AppState& state) {
  RecordingNow now;
  if (!state.sessions) return now;
  std::lock_guard lock(state.sessions->mutex);
  if (state.sessions->active) {
    now.recording = true;
    now.started_at = state.sessions->active->started_at;
  }
  // Summaries are left out here, unlike in working(): a running summary does not refuse an
  // install, but it does delay the restart.
  now.transcribing = !state.sessions->transcribing.empty();
  return now;
}

// The update item of the current menu follows the status (text, then enabled flag).
void apply_update_item(app::AppState& state, const UpdateStatus& status) {
  // Without an icon or a menu there is nothing to relabel; the stored status is read when
  // build_menu next runs.
  auto icon = state.tray->icon();
  auto items = state.tray->items();
  if (!icon || !items) return;
  (void)icon->set_item_text(items->update, update_label(status));
  (void)icon->set_item_enabled(items->update, !busy_updating(status.kind));
}

std::shared_ptr<base::http::Transport> transport(app::AppState& state) {
  return state.tray->http ? state.tray->http : base::http::client();
}

// A file:// address for a local path, with every byte outside the unreserved
// set and "/" percent-encoded.
std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // The byte must be unsigned: a negative char would be an invalid argument for isalnum and a
  // wrong index into hex. A space (20 hex) becomes "%20", and "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Without a spawner the action runs on the caller's thread and returns when it is done. The task
// holds a reference to the state, which must outlive it.
void spawn(app::AppState& state, void (*action)(app::AppState&)) {
  if (state.spawn) {
    state.spawn([&state, action] { action(state); });
  } else {
    action(state);
  }
}

}  // namespace

std::string clock_text(double elapsed_seconds) {
  // Written as a negation so that NaN also becomes 0; converting NaN or a negative number to an
  // unsigned integer would be undefined.
  if (!(elapsed_seconds > 0)) elapsed_seconds = 0;
  const auto total = static_cast<unsigned long long>(elapsed_seconds);
  // 3725.9 seconds are cut to 3725: h is 1, m is 62 % 60 = 2 and s is 5, shown as "1:02:05". 65
  // seconds have no hours and show as "01:05".
  const unsigned long long h = total / 3600, m = (total / 60) % 60, s = total % 60;
  char buf[48];
  if (h == 0) {
    std::snprintf(buf, sizeof buf, "%02llu:%02llu", m, s);
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", h, m, s);
  }
  return buf;
}

std::string update_label(const UpdateStatus& status) {
  switch (status.kind) {
    case Kind::Idle: return text("Verificar atualizações", "Check for updates");
    case Kind::Checking: return text("Verificando atualizações...", "Checking for updates...");
    case Kind::UpToDate: return text("Atualizado", "Up to date");
    case Kind::Available: return text("Instalar v", "Install v") + status.version;
    case Kind::Installing: return text("Instalando v", "Installing v") + status.version + "...";
    case Kind::Installed:
      return "v" + status.version +
             text(" instalada: reinicia ao fim da gravação e da transcrição",
                  " installed: restarts when recording and transcription end");
    case Kind::Failed: return text("Falha ao atualizar. Tentar de novo", "Update failed. Try again");
  }
  return {};
}

std::string mcp_status_line(const mcp::McpStatus& status) {
  if (!status.enabled) return text("Servidor MCP desativado", "MCP server disabled");
  // Tested before running, so an error is what the line reports even if the server is also marked
  // as running.
  if (status.error) return text("Servidor MCP com erro: ", "MCP server error: ") + *status.error;
  if (status.running) return text("Servidor MCP ativo em ", "MCP server active at ") + status.url;
  return text("Servidor MCP iniciando em ", "MCP server starting at ") + status.url;
}

// Makes the menu without putting it on the icon: the caller does that with set_menu. The update
// label comes from the stored status, so a rebuild during a check or an install keeps its text and
// its disabled state.
Result<platform::TrayMenuId> build_menu(app::AppState& state, platform::Tray& icon, bool recording) {
  const UpdateStatus status = state.tray->update_status();
  platform::TrayMenu menu;
  auto& items = menu.items;
  items.push_back(item("open", text("Abrir Sorvalen", "Open Sorvalen")));
  items.push_back(item("record", recording ? text("Parar gravação", "Stop recording")
                                           : text("Iniciar gravação", "Start recording")));
  if (recording) items.push_back(item("cancel", text("Cancelar gravação", "Cancel recording")));
  items.push_back(separator());
  items.push_back(item("settings", text("Configurações", "Settings")));
  items.push_back(separator());
  // A disabled row with an empty id, which matches no branch of handle_menu_event.
  items.push_back(item("", std::string("Sorvalen v") + SORVALEN_VERSION, false));
  items.push_back(item("update", update_label(status), !busy_updating(status.kind)));
  items.push_back(separator());
  TrayMenuItem diagnostics{TrayMenuItem::Kind::Submenu, {}, text("Diagnóstico", "Diagnostics"), true, {}};
  diagnostics.children.push_back(item("data-dir", text("Abrir pasta de dados", "Open data folder")));
  diagnostics.children.push_back(item("mcp-status", text("Copiar status do servidor MCP", "Copy MCP server status")));
  items.push_back(std::move(diagnostics));
  items.push_back(separator());
  items.push_back(item("quit", text("Sair", "Quit")));

  const platform::TrayMenuId id = SV_TRY(icon.create_menu(menu));
  // Reached only once the menu exists; after a failure the stored ids still belong to the earlier
  // menu, so later text changes go to the right items.
  state.tray->set_items(MenuItems{{id, "record"}, {id, "update"}});
  return id;
}

Status create(app::AppState& state, std::shared_ptr<platform::Tray> icon) {
  const platform::TrayMenuId menu = SV_TRY(build_menu(state, *icon, false));
  SV_CHECK(icon->set_menu(menu));
  (void)icon->set_tooltip("Sorvalen");
  // Published last: until the menu is in place, refresh and apply_update_item find no icon and
  // leave it alone, and a failed create leaves none behind.
  state.tray->set_icon(std::move(icon));
  return {};
}

Status reset_tooltip(app::AppState& state) {
  auto icon = state.tray->icon();
  if (!icon) return fail("no tray icon");
  return icon->set_tooltip("Sorvalen");
}

void show_message(app::AppState& state, std::string message) {
  if (state.tray->desktop) state.tray->desktop->show_message("Sorvalen", std::move(message));
}

void refresh(app::AppState& state) {
  const RecordingNow now = recording_now(state);
  auto icon = state.tray->icon();
  if (!icon) return;
  // The flag says which kind of menu was last built, not whether a recording runs. Swapping it
  // before the build lets a later call see no change and skip a second rebuild.
  const bool old = state.tray->exchange_menu_recording(now.recording);
  const bool changed = old != now.recording;
  if (changed) {
    auto menu = build_menu(state, *icon, now.recording);
    if (menu) {
      (void)icon->set_menu(*menu);
    } else {
      diag::log("tray", "menu: " + menu.error().full());
      // The menu on the icon is still the old one: say so, so the next tick tries again.
      state.tray->exchange_menu_recording(old);
    }
  }
  // An idle tick with no change ends here without touching the icon; the tooltip is reset just on
  // the change, to drop the last clock text.
  if (!now.recording) {
    if (changed) (void)reset_tooltip(state);
    return;
  }
  // A start at 100 seconds and a clock at 165 give "01:05". If the clock was set back behind the
  // start, the difference is negative and clock_text shows "00:00".
  const std::string t = clock_text(std::max(0.0, base::wall_seconds()) - now.started_at);
  (void)icon->set_tooltip(text("Sorvalen - gravando ", "Sorvalen - recording ") + t);
  // The label is changed in place, so the menu is not rebuilt each second.
  if (auto items = state.tray->items()) {
    (void)icon->set_item_text(items->record, text("Parar gravação (", "Stop recording (") + t + ")");
  }
}

void refresh_loop(app::AppState& state, std::stop_token stop) {
  auto next = base::clock()->steady_now();
  while (!stop.stop_requested()) {
    refresh(state);
    // Success also covers a restart that is not due or still waiting. An error is reported once,
    // because restart_if_due drops the due restart before it tries.
    if (auto restarted = restart_if_due(state); !restarted) {
      diag::log("tray", "instalar atualização: " + restarted.error().full());
      set_update_status(state, UpdateStatus{Kind::Failed, std::nullopt, {}});
    }
    // The deadline moves by a fixed second instead of being counted from now, so the time spent in
    // a tick adds no drift. After a tick of 2.5 seconds the next ones follow without sleep until
    // the deadline is ahead again.
    next += std::chrono::seconds(1);
    const auto now = base::clock()->steady_now();
    if (next > now && !tasks::sleep_for(next - now, stop)) break;
  }
}

void apply_language(app::AppState& state) {
  if (!state.tray) return;
  auto icon = state.tray->icon();
  if (!icon) return;
  // Uses the kind of menu last built, not the live recording state, so that refresh still notices
  // a change between the two. The tooltip loses its clock below until the next tick during a
  // recording.
  auto menu = build_menu(state, *icon, state.tray->menu_recording());
  if (menu) {
    (void)icon->set_menu(*menu);
  } else {
    diag::log("tray", "menu: " + menu.error().full());
  }
  (void)reset_tooltip(state);
}

// Actions that may wait on the recording or the network go through spawn; the others run on the
// calling thread. An id that matches no branch is ignored.
void handle_menu_event(app::AppState& state, std::string_view id) {
  if (id == "open") {
    if (state.show_main_window) state.show_main_window();
  } else if (id == "record") {
    spawn(state, on_record);
  } else if (id == "cancel") {
    spawn(state, on_cancel);
  } else if (id == "update") {
    spawn(state, run_update);
  } else if (id == "settings") {
    if (state.show_main_window) state.show_main_window();
    events::emit("tray:open-settings", nullptr, events::Target::Main);
  } else if (id == "data-dir") {
    const std::string uri = file_uri(paths::data_dir().string());
    Status opened = state.opener ? state.opener->open_uri(uri) : Status(fail("no opener"));
    if (!opened) show_message(state, opened.error().full());
  } else if (id == "mcp-status") {
    const mcp::McpStatus status = state.mcp_status ? state.mcp_status->snapshot() : mcp::McpStatus{};
    Status copied = state.tray->desktop ? state.tray->desktop->copy_text(mcp_status_line(status))
                                        : Status(fail("no clipboard"));
    if (!copied) show_message(state, copied.error().full());
  } else if (id == "quit") {
    spawn(state, on_quit);
  }
}

void on_record(app::AppState& state) {
  if (!state.sessions) return;
  // Decided by the live state and not by the label clicked, which can be up to a tick old.
  if (!recording_now(state).recording) {
    auto started = commands::begin_recording(*state.config, *state.sessions);
    if (!started) show_message(state, started.error());
  } else {
    auto stopped = commands::finish_recording(*state.sessions);
    if (!stopped) show_message(state, stopped.error());
  }
  // Redraws at once, so the menu does not wait for the next tick; this also corrects it after a
  // failed start or stop.
  refresh(state);
}

void on_cancel(app::AppState& state) {
  if (!state.sessions) return;
  (void)commands::discard_recording(*state.sessions);
  refresh(state);
}

void set_update_status(app::AppState& state, UpdateStatus status) {
  // Stored before the item is relabelled, so a menu built in between already reads the new status.
  state.tray->store_update_status(status);
  apply_update_item(state, status);
}

// One menu item serves both steps: it installs when an update is available, and otherwise starts a
// check unless a check or an install is running. The status is switched under the lock, while the
// download and the messages come after it is released.
void run_update(app::AppState& state) {
  enum class Step { Nothing, Check, Install, Refuse };
  // Read before the status lock is taken, so the sessions mutex is not locked inside it.
  const RecordingNow now = recording_now(state);
  std::optional<updater::UpdateInfo> found;
  UpdateStatus shown;
  // Test and set under one hold of the lock, so a second click finds the new state.
  const Step step = state.tray->with_update_status([&](UpdateStatus& status) {
    switch (status.kind) {
      case Kind::Checking:
      case Kind::Installing: return Step::Nothing;
      case Kind::Available:
        // Installing restarts the process: never in the middle of a recording
        // or a transcription.
        if (now.recording || now.transcribing) return Step::Refuse;
        // Copied out because the next line replaces the status that holds it, and the install
        // below still needs it.
        found = status.update;
        status = UpdateStatus::installing(status.version);
        shown = status;
        return Step::Install;
      default:
        status = UpdateStatus{Kind::Checking, std::nullopt, {}};
        shown = status;
        return Step::Check;
    }
  });
  if (step == Step::Nothing) return;
  if (step == Step::Refuse) {
    return show_message(state, text("Termine a gravação e a transcrição antes de instalar a atualização.",
                                    "Finish the recording and the transcription before installing the update."));
  }
  apply_update_item(state, shown);
  const updater::Settings settings = state.tray->update_settings();

  if (step == Step::Install) {
    // A missing update takes the same path as a failed install: it is logged and the item offers
    // another try.
    Status done = found ? updater::install(settings, *found, *transport(state)) : Status(fail("no update found"));
    // Installed; what began during the download keeps the restart waiting.
    if (done) done = restart_after_update(state, settings, found->version);
    if (!done) {
      diag::log("tray", "instalar atualização: " + done.error().full());
      set_update_status(state, UpdateStatus{Kind::Failed, std::nullopt, {}});
    }
    return;
  }
  // Three outcomes: an error becomes Failed, a found update becomes Available with its version,
  // and an empty result becomes UpToDate.
  auto checked = updater::check(settings, *transport(state));
  if (!checked) {
    diag::log("tray", "verificar atualização: " + checked.error().full());
    set_update_status(state, UpdateStatus{Kind::Failed, std::nullopt, {}});
  } else if (*checked) {
    set_update_status(state, UpdateStatus::available(std::move(**checked)));
  } else {
    set_update_status(state, UpdateStatus{Kind::UpToDate, std::nullopt, {}});
  }
}

void on_quit(app::AppState& state) {
  // The recording is finished before the exit is requested; if that fails, the error is logged and
  // the application still quits.
  if (state.sessions && recording_now(state).recording) {
    auto stopped = commands::finish_recording(*state.sessions);
    if (!stopped) diag::log("tray", "parar gravação ao sair: " + stopped.error());
  }
  // Takes the shell pointer by value, since the call may run later on the event loop, after this
  // function has returned.
  auto quit = [shell = state.tray->shell] {
    if (shell == nullptr) {
      // _Exit does not flush open streams, so they are written out first.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    shell->save_window_state();
    shell->quit(0);
  };
  if (state.tray->post) {
    state.tray->post(quit);
  } else {
    quit();
  }
}

Result<std::optional<std::string>> page_check(app::AppState& state) {
  auto checked = SV_TRY(updater::check(state.tray->update_settings(), *transport(state)));
  std::optional<std::string> version;
  if (checked) version = checked->version;
  // An empty result is stored too, so a check that finds nothing clears an update found earlier. A
  // failed check returns before this and leaves the earlier one in place.
  state.tray->set_page_update(std::move(checked));
  return version;
}

// Installs the update that page_check kept, so the page gets the version it was told about, and
// checks anew when none is kept. It does not restart: that is a separate step through
// restart_after_update.
Status page_install(app::AppState& state) {
  const updater::Settings settings = state.tray->update_settings();
  auto update = state.tray->page_update();
  if (!update) {
    update = SV_TRY(updater::check(settings, *transport(state)));
    if (!update) return fail(text("Nenhuma atualização disponível.", "No update available."));
  }
  return updater::install(settings, *update, *transport(state));
}

Status restart_after_update(app::AppState& state, const updater::Settings& settings, std::string version) {
  // Recorded before the first try: if that try has to wait, refresh_loop finds the due restart on
  // its next ticks.
  state.tray->set_restart_due(TrayState::DueRestart{settings, std::move(version)});
  return restart_if_due(state);
}

// Success means that no restart is due, that another call is already at it, or that it has to
// wait. The checks run twice, because asking the event loop about the window takes time in which
// new work can begin.
Status restart_if_due(app::AppState& state) {
  const auto due = state.tray->restart_due();
  // The claim keeps the updating thread and the refresh thread from restarting at the same time.
  if (!due || !state.tray->begin_restart()) return {};
  // Gives the claim back on every return below. It is created after begin_restart has succeeded,
  // so a call that was turned away does not release another's claim.
  struct EndRestart {
    TrayState& tray;
    ~EndRestart() { tray.end_restart(); }
  } end_restart{*state.tray};
  auto wait_for_idle = [&] {
    // The status is set on the first wait only; later ticks find Installed and leave the menu
    // alone.
    if (state.tray->update_status().kind != Kind::Installed)
      set_update_status(state, UpdateStatus{Kind::Installed, std::nullopt, due->version});
    return Status{};
  };
  // Locks the sessions mutex itself, so it must not be called while hold owns that mutex; the
  // second look below therefore tests the parts directly.
  auto busy = [&] {
    if (state.page_unsaved) return true;
    if (!state.sessions) return false;
    std::lock_guard lock(state.sessions->mutex);
    return working(*state.sessions);
  };
  if (busy()) return wait_for_idle();

  bool window_shown = true;
  if (state.tray->shell != nullptr && state.tray->post) {
    // The window's state is the event loop's to read. The promise is shared:
    // this thread may go on (and return) while set_value is still finishing.
    auto shown = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = shown->get_future();
    state.tray->post([shell = state.tray->shell, shown] {
      // A restart does not pass through on_quit, so the window's size and position are saved here.
      shell->save_window_state();
      shown->set_value(shell->is_visible(platform::kMainWindow));
    });
    // Blocks until the event loop has run the posted call, so this function belongs on another
    // thread.
    window_shown = answer.get();
  }
  std::vector<std::string> args = app::restart_arguments(due->settings.executable.string(), window_shown);
  // The raw path goes last on the command line, where package_argument finds it in the new process
  // and offers the package again.
  if (auto package = state.pending_package.undecided()) args.push_back(std::move(*package));
  // Looked at again right before the exec, and held through it: a recording
  // or a transcription that began meanwhile keeps the restart waiting, and
  // none can begin between this look and the new image.
  std::unique_lock<std::mutex> hold;
  if (state.sessions) hold = std::unique_lock(state.sessions->mutex);
  if ((state.sessions && working(*state.sessions)) || state.page_unsaved) {
    // Released before the wait, so the menu is not updated while the sessions are locked.
    if (hold) hold.unlock();
    return wait_for_idle();
  }
  // Cleared before the attempt, so a failed restart is reported once and not repeated every
  // second.
  state.tray->set_restart_due(std::nullopt);
  return state.tray->restart(due->settings, std::move(args));
}

}  // namespace sorvalen::tray
