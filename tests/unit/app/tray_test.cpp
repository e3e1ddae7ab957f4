/*
 * Exercises the tray menu, its clock and labels, the update flow and the setup hook against fakes
 * for icon, dialog, clipboard, opener, capture and window shell. A menu event enters through
 * handle_menu_event, and because the fixture's spawn and post run their tasks inline, its whole
 * effect is visible when the call returns. Update clicks use a real HTTP client against a scripted
 * local service, so the answers must be queued before the click. The status kept in state.tray
 * decides whether a click checks, installs or does nothing. Labels follow the process-wide flag
 * UI_ENGLISH, which the tests flip between Portuguese and English.
 */
#include "app/tray.h"
#include "app/setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_service/fake_service.h"
#include "platform/fake/fake_opener.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_tray.h"
#include "unit/app/minisign_fixture.h"
#include "unit/capture/capture_test_support.h"
#include "unit/recording/recording_fixture.h"

namespace sorvalen::tray {
namespace {

using sorvalen::testing::FakeService;
using sorvalen::testing::ScriptedAnswer;
using Kind = UpdateStatus::Kind;

// The hours field appears from 3600 seconds on. Fractions are cut, not rounded, so 3599.99 stays
// 59:59, negative input reads as zero, and hours do not wrap at a day: 360000 / 3600 gives
// 100:00:00.
TEST(TrayClock, Texts) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0, "00:00"},       {0.9, "00:00"},     {425, "07:05"},          {3599.99, "59:59"},
               {3600, "1:00:00"},  {3720, "1:02:00"},  {3723, "1:02:03"},       {-40, "00:00"},
               {360000, "100:00:00"}};
  for (const Case& c : cases) EXPECT_EQ(clock_text(c.seconds), c.text) << c.seconds;
}

TEST(TrayLabels, UpdateItemPerStatusAndLanguage) {
  struct Case {
    UpdateStatus status;
    const char* pt;
    const char* en;
  } cases[] = {
      {{Kind::Idle, {}, {}}, "Verificar atualizações", "Check for updates"},
      {{Kind::Checking, {}, {}}, "Verificando atualizações...", "Checking for updates..."},
      {{Kind::UpToDate, {}, {}}, "Atualizado", "Up to date"},
      {UpdateStatus::available({"1.2.3", "u", "s"}), "Instalar v1.2.3", "Install v1.2.3"},
      {UpdateStatus::installing("1.2.3"), "Instalando v1.2.3...", "Installing v1.2.3..."},
      {{Kind::Failed, {}, {}}, "Falha ao atualizar. Tentar de novo", "Update failed. Try again"},
  };
  // The flag is read when the label is made, so one status object yields both languages without
  // being built again.
  for (const Case& c : cases) {
    UI_ENGLISH = false;
    EXPECT_EQ(update_label(c.status), c.pt);
    UI_ENGLISH = true;
    EXPECT_EQ(update_label(c.status), c.en);
  }
  // The flag outlives the test, and others expect Portuguese texts, so it goes back to false.
  UI_ENGLISH = false;
}

// Fixes the precedence of the states. The first row has its second flag and an error set as well,
// yet reads as disabled, because the first flag wins. Next an error replaces the address, and with
// no error the second flag chooses between active and starting.
TEST(TrayLabels, McpStatusLine) {
  struct Case {
    mcp::McpStatus status;
    const char* pt;
    const char* en;
  } cases[] = {
      {{false, true, "http://127.0.0.1:1/mcp", "bind"}, "Servidor MCP desativado", "MCP server disabled"},
      {{true, false, "http://127.0.0.1:1/mcp", "address in use"}, "Servidor MCP com erro: address in use",
       "MCP server error: address in use"},
      {{true, true, "http://127.0.0.1:1/mcp", {}}, "Servidor MCP ativo em http://127.0.0.1:1/mcp",
       "MCP server active at http://127.0.0.1:1/mcp"},
      {{true, false, "http://127.0.0.1:1/mcp", {}}, "Servidor MCP iniciando em http://127.0.0.1:1/mcp",
       "MCP server starting at http://127.0.0.1:1/mcp"},
  };
  for (const Case& c : cases) {
    UI_ENGLISH = false;
    EXPECT_EQ(mcp_status_line(c.status), c.pt);
    UI_ENGLISH = true;
    EXPECT_EQ(mcp_status_line(c.status), c.en);
  }
  UI_ENGLISH = false;
}

// Records the window requests of the quit path.
class QuitShell final : public platform::Shell {
 public:
  // Runs the task on the caller's thread before returning, so no event loop is needed.
  void post(std::function<void()> fn) override { fn(); }
  void emit(std::string_view, const nlohmann::json&, events::Target) override {}
  bool show(std::string_view) override { return true; }
  bool hide(std::string_view) override { return true; }
  bool unminimize(std::string_view) override { return true; }
  bool focus(std::string_view) override { return true; }
  // Answers for the main window alone; other labels count as hidden. The restart code's choice of
  // "--autostart" depends on this answer.
  bool is_visible(std::string_view label) const override { return label == platform::kMainWindow && main_visible; }
  void when_mapped(std::string_view, std::function<void()>) override {}
  void save_window_state() override { log.push_back("save"); }
  void restore_window_state(std::string_view) override {}
  int run() override { return 0; }
  // Only notes the request, so the test process lives on and can check the exit code.
  void quit(int code) override { log.push_back("quit " + std::to_string(code)); }
  // Saves and quits share one list, which lets a test check their order as well as their presence.
  std::vector<std::string> log;
  bool main_visible = false;
};

// The tray over a fake icon, dialog, clipboard, opener and capture, with a
// clock the test moves.
class TrayTest : public sorvalen::testing::RecordingTest {
 protected:
  // Wires an AppState whose effects land in the fakes or in counters. Members with initializers,
  // such as clock and icon, already exist when this body runs.
  TrayTest() {
    base::set_clock(clock);
    // The config and the manager belong to the fixture, so the shared pointers get a deleter that
    // does nothing; a normal one would delete objects it does not own.
    state.config = std::shared_ptr<config::Config>(&config, [](config::Config*) {});
    state.sessions = std::shared_ptr<recording::SessionManager>(&manager, [](recording::SessionManager*) {});
    state.mcp_status = std::make_shared<mcp::McpStatusCell>(true, 47823);
    state.opener = opener;
    state.show_main_window = [this] { shown++; };
    // Runs a background task at once, so a check or an install is over when handle_menu_event
    // returns. Tests about overlapping clicks start their own threads.
    state.spawn = [](std::function<void()> task) { task(); };
    state.tray = std::make_shared<TrayState>();
    state.tray->desktop = desktop;
    state.tray->shell = &shell;
    state.tray->post = [](std::function<void()> fn) { fn(); };
    state.tray->http = base::http::make_curl_client(10);
    // Reads the fixture's settings at call time, so a change made later in a test still counts.
    state.tray->update_settings = [this] { return settings; };
    // Stands in for replacing the process: it keeps the arguments the new image would get and
    // returns success, so code after the call still runs here, which it would not after a real
    // restart.
    state.tray->restart = [this](const updater::Settings&, std::vector<std::string> args) {
      restarts++;
      restart_args = std::move(args);
      return Status{};
    };
    settings.server_url = service.url();
    settings.public_key = key.public_key();
    // The version that published ones are compared with: 1.2.3 is an update, 0.2.3 is not.
    settings.current_version = "0.2.3";
    settings.executable = home.path() / "sorvalen";
    // Installs overwrite this file, so they get a private copy of a real program in the temporary
    // home.
    std::filesystem::copy_file("/bin/true", settings.executable);
  }

  // A failed assertion here ends only this helper, not the test that called it.
  void create_tray() { ASSERT_TRUE(tray::create(state, icon).has_value()); }
  // Moves the fake clock without waiting. A negative value sets it back, as for a system clock
  // corrected during a recording.
  void advance(double seconds) {
    clock->m_now += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
  }
  std::string item_text(const std::string& id) { return icon->item(id) ? icon->item(id)->text : "<none>"; }
  // False for a missing item as well as for a disabled one; the tests that expect false also check
  // the item's text.
  bool item_enabled(const std::string& id) { return icon->item(id) && icon->item(id)->enabled; }
  // Queues one feed answer and one package answer. Each further check needs another call, and when
  // the offered version is not newer the package answer is simply left unused. The last part of
  // the package URL is the version, so a signature meant to pass must name that as its file.
  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    service.push(std::string(updater::kFeedPath),
                 ScriptedAnswer::json(nlohmann::json{{"version", version},
                                                     {"url", service.url() + "/pkg/" + version},
                                                     {"signature", signature}}
                                          .dump()));
    ScriptedAnswer bytes;
    bytes.body = package;
    service.push("/pkg/" + version, bytes);
  }
  // Reads in binary mode, because the result is compared byte for byte with a package or with an
  // earlier reading.
  std::string executable_bytes() {
    std::ifstream in(settings.executable, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<sorvalen::testing::FixedClock> clock =
      std::make_shared<sorvalen::testing::FixedClock>(sorvalen::testing::march_14_0930());
  std::shared_ptr<platform::fake::FakeTray> icon = std::make_shared<platform::fake::FakeTray>();
  std::shared_ptr<platform::fake::FakeDesktop> desktop = std::make_shared<platform::fake::FakeDesktop>();
  std::shared_ptr<platform::fake::FakeOpener> opener = std::make_shared<platform::fake::FakeOpener>();
  QuitShell shell;
  FakeService service;
  sorvalen::testing::SigningKey key;
  updater::Settings settings;
  int shown = 0;
  int restarts = 0;
  std::vector<std::string> restart_args;
  // Declared last and so destroyed first, while the shell that its tray points to by raw pointer,
  // and the other members its callbacks use, still exist.
  app::AppState state;
};

// Items stand by id: "-" is a separator, the empty id is the version line, and ">" is the submenu,
// whose own items (data-dir, mcp-status) are not listed in the shape.
const std::vector<std::string> kIdleShape = {"open", "record", "-", "settings", "-", "", "update", "-", ">", "-", "quit"};
// Differs from the idle shape by "cancel" after "record". The id "record" is in both, so the same
// item starts and stops a recording.
const std::vector<std::string> kRecordingShape = {"open",   "record", "cancel", "-", "settings", "-",
                                                  "",       "update", "-",      ">", "-",        "quit"};

TEST_F(TrayTest, CreatedIdleWithTheVersionLineAndDiagnostics) {
  create_tray();
  EXPECT_EQ(icon->shape(), kIdleShape);
  EXPECT_EQ(icon->tooltip(), "Sorvalen");
  EXPECT_EQ(item_text("record"), "Iniciar gravação");
  EXPECT_EQ(item_text("update"), "Verificar atualizações");
  // The version line has no id to look it up by, so it is reached by its place: index 5 is the
  // empty entry of kIdleShape.
  EXPECT_EQ(icon->current().items[5].text, "Sorvalen v" SORVALEN_VERSION);
  EXPECT_FALSE(icon->current().items[5].enabled);
  EXPECT_EQ(item_text("data-dir"), "Abrir pasta de dados");
  EXPECT_EQ(item_text("mcp-status"), "Copiar status do servidor MCP");
}

// A refresh rebuilds the menu only when the recording state differs from the one the menu was
// built for; otherwise it just rewrites the tooltip and the record item. set_count tells the two
// apart: 1 after creation, 2 once recording, and still 2 through the later ticks.
TEST_F(TrayTest, RefreshFollowsTheRecordingWithItsClock) {
  create_tray();
  refresh(state);  // idle: nothing changes
  EXPECT_EQ(icon->set_count(), 1);
  EXPECT_EQ(icon->tooltip(), "Sorvalen");

  ASSERT_TRUE(commands::begin_recording(config, manager).has_value());
  refresh(state);
  EXPECT_EQ(icon->shape(), kRecordingShape);
  EXPECT_EQ(icon->tooltip(), "Sorvalen - gravando 00:00");
  EXPECT_EQ(item_text("record"), "Parar gravação (00:00)");
  EXPECT_EQ(icon->set_count(), 2);

  // 425 seconds are 7 minutes and 5 seconds, shown as 07:05.
  advance(425);
  refresh(state);
  EXPECT_EQ(icon->tooltip(), "Sorvalen - gravando 07:05");
  EXPECT_EQ(item_text("record"), "Parar gravação (07:05)");
  // Adds only the difference, so the recording is now 3720 seconds old in total: 1:02:00. The
  // language changes in the same tick, to show that a plain refresh already writes the new
  // language without a rebuild.
  advance(3720 - 425);
  UI_ENGLISH = true;
  refresh(state);
  EXPECT_EQ(icon->tooltip(), "Sorvalen - recording 1:02:00");
  EXPECT_EQ(item_text("record"), "Stop recording (1:02:00)");
  EXPECT_EQ(icon->set_count(), 2);  // no rebuild while the state holds

  // A clock set back before the start shows zero.
  advance(-5000);
  // The elapsed time is now 3720 - 5000 = -1280 seconds, which clock_text shows as 00:00.
  refresh(state);
  EXPECT_EQ(icon->tooltip(), "Sorvalen - recording 00:00");

  ASSERT_TRUE(commands::finish_recording(manager).has_value());
  refresh(state);
  EXPECT_EQ(icon->shape(), kIdleShape);
  EXPECT_EQ(icon->tooltip(), "Sorvalen");
  EXPECT_EQ(item_text("record"), "Start recording");
}

// menu_recording() tells which state the shown menu was built for. It must stay false when the
// rebuild fails, since that mismatch with the manager is what makes the next refresh try again.
TEST_F(TrayTest, AFailedRebuildIsRetriedAtTheNextTick) {
  create_tray();
  ASSERT_TRUE(commands::begin_recording(config, manager).has_value());
  icon->fail_create("menu refused");
  refresh(state);
  EXPECT_EQ(icon->shape(), kIdleShape);  // the old menu stays
  EXPECT_FALSE(state.tray->menu_recording());
  icon->fail_create(std::nullopt);
  refresh(state);
  EXPECT_EQ(icon->shape(), kRecordingShape);
  EXPECT_TRUE(state.tray->menu_recording());
}

// The rebuild takes the recording state and the update status from the app state, so neither is
// lost with the old menu. The texts come back without the elapsed time, which belongs to refresh:
// the item reads "Stop recording" and the tooltip is the bare name.
TEST_F(TrayTest, LanguageChangeRebuildsTheMenuInItsState) {
  create_tray();
  ASSERT_TRUE(commands::begin_recording(config, manager).has_value());
  refresh(state);
  set_update_status(state, {Kind::Checking, {}, {}});
  UI_ENGLISH = true;
  apply_language(state);
  EXPECT_EQ(icon->shape(), kRecordingShape);
  EXPECT_EQ(item_text("record"), "Stop recording");
  EXPECT_EQ(item_text("cancel"), "Cancel recording");
  EXPECT_EQ(item_text("update"), "Checking for updates...");
  EXPECT_FALSE(item_enabled("update"));
  EXPECT_EQ(item_text("quit"), "Quit");
  EXPECT_EQ(icon->tooltip(), "Sorvalen");

  // Without a tray icon only the flag changes (nothing to rebuild).
  app::AppState bare;
  // Has a TrayState but no icon, so the call must return without touching a menu.
  bare.tray = std::make_shared<TrayState>();
  apply_language(bare);
}

// Covers each idle menu action that neither records, updates nor quits. A failure of the opener or
// the clipboard reaches the user as a dialog starting with the app's name.
TEST_F(TrayTest, MenuEvents) {
  create_tray();
  std::vector<std::pair<std::string, events::Target>> sent;
  events::set_emitter([&](std::string_view name, const nlohmann::json& payload, events::Target target) {
    EXPECT_TRUE(payload.is_null());
    sent.emplace_back(std::string(name), target);
  });

  handle_menu_event(state, "open");
  EXPECT_EQ(shown, 1);
  // Does two things: it shows the main window, hence the second count, and sends that window an
  // event without a payload, so the page can open its settings.
  handle_menu_event(state, "settings");
  EXPECT_EQ(shown, 2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "tray:open-settings");
  EXPECT_EQ(sent[0].second, events::Target::Main);

  handle_menu_event(state, "data-dir");
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"file://" + home.data().string()});
  opener->fail_with("no file manager");
  handle_menu_event(state, "data-dir");
  EXPECT_EQ(desktop->messages(), std::vector<std::string>{"Sorvalen: no file manager"});

  handle_menu_event(state, "mcp-status");
  // The status cell was made enabled, and no server has reported itself running or failed, so the
  // copied line says starting.
  EXPECT_EQ(desktop->clipboard(), "Servidor MCP iniciando em http://127.0.0.1:47823/mcp");
  desktop->fail_clipboard("clipboard refused");
  handle_menu_event(state, "mcp-status");
  EXPECT_EQ(desktop->messages().back(), "Sorvalen: clipboard refused");

  // Unknown ids, and the empty id of the version line, must do nothing: no dialog, no window and
  // no quit.
  const auto before = desktop->messages().size();
  handle_menu_event(state, "no-such-item");
  handle_menu_event(state, "");
  EXPECT_EQ(desktop->messages().size(), before);
  EXPECT_EQ(shown, 2);
  EXPECT_TRUE(shell.log.empty());
}

TEST_F(TrayTest, RecordCancelAndAFailedStart) {
  create_tray();
  handle_menu_event(state, "record");
  EXPECT_EQ(icon->shape(), kRecordingShape);  // at once, not at the next tick
  handle_menu_event(state, "cancel");
  EXPECT_EQ(icon->shape(), kIdleShape);
  EXPECT_FALSE(manager.active.has_value());

  // With neither microphone nor system sound available the start fails, so one dialog appears and
  // the menu must not switch to its recording shape.
  capture->mic_ok = false;
  capture->system_ok = false;
  handle_menu_event(state, "record");
  ASSERT_EQ(desktop->messages().size(), 1u);
  // Checks only how the message starts; the rest comes from the recording code and is not fixed
  // here.
  EXPECT_EQ(desktop->messages()[0].rfind("Sorvalen: ", 0), 0u);
  EXPECT_EQ(icon->shape(), kIdleShape);
}

TEST_F(TrayTest, QuitWhileRecordingSavesTheRecordingAndExitsWithZero) {
  create_tray();
  handle_menu_event(state, "record");
  // Taken before quitting, because the quit ends the active recording and the record is then
  // loaded from disk by this id.
  const std::string id = manager.active->id;
  handle_menu_event(state, "quit");
  auto record = session::load_record(id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, session::SessionState::Processing);
  // The order matters: the window state has to be saved before the shell is told to quit.
  EXPECT_EQ(shell.log, (std::vector<std::string>{"save", "quit 0"}));
}

// The offered version equals the running one, so nothing is installed. "Atualizado" is no dead
// end: the item stays enabled, and the next click asks the feed again. Two requests in all means
// that no package was downloaded.
TEST_F(TrayTest, UpdateCheckNoneThenCheckAgain) {
  create_tray();
  publish("0.2.3", "x", key.signature("x"));
  handle_menu_event(state, "update");
  EXPECT_EQ(item_text("update"), "Atualizado");
  EXPECT_TRUE(item_enabled("update"));
  publish("0.2.3", "x", key.signature("x"));
  handle_menu_event(state, "update");
  EXPECT_EQ(service.request_count(), 2u);
}

TEST_F(TrayTest, UpdateFeedErrorFails) {
  create_tray();
  service.push(std::string(updater::kFeedPath), ScriptedAnswer::json("{}", 500));
  handle_menu_event(state, "update");
  EXPECT_EQ(item_text("update"), "Falha ao atualizar. Tentar de novo");
  EXPECT_EQ(state.tray->update_status().kind, Kind::Failed);
}

// The service holds its answer back until the gate opens, which keeps the first check running
// while the item and the second click are examined.
TEST_F(TrayTest, SlowCheckDisablesTheItemAndASecondClickDoesNothing) {
  create_tray();
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  // The signature is just "s" and the version is still offered: the check does not verify it, that
  // comes with the install.
  ScriptedAnswer slow = ScriptedAnswer::json(R"({"version":"1.2.3","url":"http://127.0.0.1:1/x","signature":"s"})");
  slow.on_request = [&](const sorvalen::testing::LoggedRequest&, ScriptedAnswer&) {
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
  };
  service.push(std::string(updater::kFeedPath), slow);
  std::thread first([&] { run_update(state); });
  // Once the request has arrived, the first thread is known to be inside its check; looking at the
  // item earlier could still find the idle label.
  ASSERT_TRUE(service.wait_for_requests(1));
  EXPECT_EQ(item_text("update"), "Verificando atualizações...");
  EXPECT_FALSE(item_enabled("update"));
  run_update(state);  // the second click while checking
  {
    // The flag changes under the mutex that the waiting predicate reads it with, so the wake-up
    // cannot fall between the test of the flag and the wait.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  first.join();
  EXPECT_EQ(service.request_count(), 1u);
  EXPECT_EQ(item_text("update"), "Instalar v1.2.3");
  EXPECT_TRUE(item_enabled("update"));
}

TEST_F(TrayTest, TwoQuickClicksStartOneCheck) {
  create_tray();
  std::atomic<int> feeds{0};
  ScriptedAnswer none = ScriptedAnswer::json(R"({"version":"0.2.3","url":"u","signature":"s"})");
  none.on_request = [&](const sorvalen::testing::LoggedRequest&, ScriptedAnswer&) { feeds++; };
  // A default answer serves any number of requests, needed because the timing of the two threads
  // decides whether there are one or two.
  service.set_default(none);
  std::thread a([&] { run_update(state); });
  std::thread b([&] { run_update(state); });
  a.join();
  b.join();
  // Either the second click found the check running (one request) or came
  // after it ended (a new check from "Atualizado"): never two at once.
  EXPECT_LE(service.max_in_flight(), 1);
  EXPECT_EQ(state.tray->update_status().kind, Kind::UpToDate);
}

TEST_F(TrayTest, InstallWithAGoodSignatureReplacesTheExecutableAndRestarts) {
  create_tray();
  const std::string package = "#!/bin/sh\necho new\n";
  // The trusted comment names the file 1.2.3, the last part of the package URL, and the version
  // offered by the feed. The install compares both, so a signature over the right bytes alone
  // would not do.
  publish("1.2.3", package, key.signature(package, "ED", "timestamp:1\tfile:1.2.3\tversion:1.2.3"));
  handle_menu_event(state, "update");
  ASSERT_EQ(item_text("update"), "Instalar v1.2.3");
  handle_menu_event(state, "update");
  EXPECT_EQ(executable_bytes(), package);
  EXPECT_EQ(restarts, 1);
  // The label stays at installing because the fake restart returns; in a real one the process
  // would be replaced at this point.
  EXPECT_EQ(item_text("update"), "Instalando v1.2.3...");
  EXPECT_FALSE(item_enabled("update"));
}

// An update brings the app back as the user left it, whatever this process
// was launched with (at login, with a package): the main window's state is
// saved, the new image gets the program alone, and "--autostart" only when
// the main window is hidden now. The tray's install and the page's restart
// alike. (tests/shell/update_restart.sh drives the same from real launches.)
TEST_F(TrayTest, AnUpdateRestartsTheAppAsTheUserLeftIt) {
  const std::string program = settings.executable.string();
  struct Case {
    bool window_shown;
    std::vector<std::string> args;
  } cases[] = {
      {true, {program}},                  // opened from the tray since the start at login
      {false, {program, "--autostart"}},  // closed again: only the tray comes back
  };
  const std::string package = "#!/bin/sh\necho new\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window_shown);
    shell.main_visible = c.window_shown;
    // The install of the previous round leaves the status at installing, where a click does
    // nothing. Back at idle, the two clicks below are again a check and then an install.
    set_update_status(state, UpdateStatus{Kind::Idle, std::nullopt, {}});
    publish("1.2.3", package, key.signature(package, "ED", "timestamp:1\tfile:1.2.3\tversion:1.2.3"));
    shell.log.clear();
    handle_menu_event(state, "update");
    handle_menu_event(state, "update");
    EXPECT_EQ(restart_args, c.args);
    EXPECT_EQ(shell.log, std::vector<std::string>{"save"});

    // Cleared so that the page's restart cannot pass on what the tray's install left behind.
    restart_args.clear();
    shell.log.clear();
    ASSERT_TRUE(restart_after_update(state, settings, "1.2.3"));
    EXPECT_EQ(restart_args, c.args);
    EXPECT_EQ(shell.log, std::vector<std::string>{"save"});
  }
  // Two cases, each restarted once by the tray and once by the page.
  EXPECT_EQ(restarts, 4);
}

TEST_F(TrayTest, InstallWithABadSignatureFailsAndKeepsTheExecutable) {
  create_tray();
  const std::string before = executable_bytes();
  // The signature is genuine but made over other bytes than those served. The check still offers
  // the version; the install on the second click refuses it before the executable is touched.
  publish("1.2.3", "tampered", key.signature("the real package"));
  handle_menu_event(state, "update");
  handle_menu_event(state, "update");
  EXPECT_EQ(executable_bytes(), before);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(item_text("update"), "Falha ao atualizar. Tentar de novo");
  // The next click checks again instead of installing.
  publish("0.2.3", "x", key.signature("x"));
  handle_menu_event(state, "update");
  EXPECT_EQ(item_text("update"), "Atualizado");
}

// The refusal comes before the download and leaves the status at available, so the user can click
// again later without a new check.
TEST_F(TrayTest, NoInstallWhileRecordingOrTranscribing) {
  create_tray();
  const std::string package = "new";
  publish("1.2.3", package, key.signature(package, "ED", "timestamp:1\tfile:1.2.3\tversion:1.2.3"));
  handle_menu_event(state, "update");
  ASSERT_EQ(item_text("update"), "Instalar v1.2.3");
  handle_menu_event(state, "record");
  // Counted after the check, so an equal count later proves that the refused install sent nothing.
  const size_t requests = service.request_count();
  UI_ENGLISH = true;
  run_update(state);
  EXPECT_EQ(desktop->messages().back(),
            "Sorvalen: Finish the recording and the transcription before installing the update.");
  UI_ENGLISH = false;
  EXPECT_EQ(service.request_count(), requests);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(state.tray->update_status().kind, Kind::Available);

  handle_menu_event(state, "record");  // stopped: now waiting for transcription
  {
    // The manager's sets are shared with its workers and guarded by this mutex. The id "x" matches
    // no session; that the set is not empty is what holds the install back.
    std::lock_guard lock(manager.mutex);
    manager.transcribing.insert("x");
  }
  run_update(state);
  EXPECT_EQ(desktop->messages().back(),
            "Sorvalen: Termine a gravação e a transcrição antes de instalar a atualização.");
  EXPECT_EQ(restarts, 0);
}

// An install whose download is slow while a recording starts: installed, it
// waits (the item says so) until the recording and its transcription end,
// then restarts, looking again right before. The page's restart alike.
TEST_F(TrayTest, ARecordingThatStartsDuringTheInstallHoldsTheRestartUntilItsWorkEnds) {
  create_tray();
  const std::string package = "#!/bin/sh\necho new\n";
  // Only the feed answer is queued here, not the pair that publish() makes, because the package
  // answer needs the gate below.
  service.push(std::string(updater::kFeedPath),
               ScriptedAnswer::json(nlohmann::json{{"version", "1.2.3"},
                                                   {"url", service.url() + "/pkg/1.2.3"},
                                                   {"signature", key.signature(package, "ED",
                                                                               "timestamp:1\tfile:1.2.3\tversion:1.2.3")}}
                                        .dump()));
  handle_menu_event(state, "update");
  ASSERT_EQ(item_text("update"), "Instalar v1.2.3");
  // The package download waits until a recording has started.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool recording = false;
  ScriptedAnswer slow;
  slow.body = package;
  slow.on_request = [&](const sorvalen::testing::LoggedRequest&, ScriptedAnswer&) {
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return recording; });
  };
  service.push("/pkg/1.2.3", slow);
  std::thread install([&] { run_update(state); });
  ASSERT_TRUE(service.wait_for_requests(2));  // the check, then the download
  // Must come after the download has reached the service: a recording started earlier would make
  // run_update refuse the install instead of holding its restart.
  ASSERT_TRUE(commands::begin_recording(config, manager).has_value());
  {
    std::lock_guard lock(gate_mutex);
    recording = true;
  }
  gate.notify_all();
  install.join();
  // The new program is already in place; only the restart is held back.
  EXPECT_EQ(executable_bytes(), package);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(item_text("update"), "v1.2.3 instalada: reinicia ao fim da gravação e da transcrição");
  EXPECT_FALSE(item_enabled("update"));
  // The result says that nothing failed, not that a restart took place: it is true while waiting
  // too, so the counter has to tell the difference.
  ASSERT_TRUE(restart_if_due(state));
  EXPECT_EQ(restarts, 0);

  // Stopped: its transcription is queued, and keeps the restart waiting too.
  ASSERT_TRUE(commands::finish_recording(manager).has_value());
  ASSERT_TRUE(restart_if_due(state));
  EXPECT_EQ(restarts, 0);
  UI_ENGLISH = true;
  apply_language(state);
  EXPECT_EQ(item_text("update"), "v1.2.3 installed: restarts when recording and transcription end");
  UI_ENGLISH = false;
  {
    // One reason to wait is exchanged for another: with no transcription left, a running summary
    // alone must still hold the restart.
    std::lock_guard lock(manager.mutex);
    manager.transcribing.clear();
    manager.summarizing.insert("s");
  }
  ASSERT_TRUE(restart_if_due(state));
  EXPECT_EQ(restarts, 0);
  {
    std::lock_guard lock(manager.mutex);
    manager.summarizing.clear();
  }
  // The page holds edits not saved yet: the restart waits for them too.
  state.page_unsaved = true;
  ASSERT_TRUE(restart_if_due(state));
  EXPECT_EQ(restarts, 0);
  state.page_unsaved = false;
  ASSERT_TRUE(restart_if_due(state));
  EXPECT_EQ(restarts, 1);
  ASSERT_TRUE(restart_if_due(state));  // once
  EXPECT_EQ(restarts, 1);

  // The page's restart while a recording runs: due, then done once idle.
  ASSERT_TRUE(commands::begin_recording(config, manager).has_value());
  // Succeeds at once although the recording is running: the restart is only noted as due, and the
  // later restart_if_due carries it out.
  ASSERT_TRUE(restart_after_update(state, settings, "1.2.3"));
  EXPECT_EQ(restarts, 1);
  (void)commands::discard_recording(manager);
  ASSERT_TRUE(restart_if_due(state));
  EXPECT_EQ(restarts, 2);
}

// A package the user has not answered yet comes back with the new image.
TEST_F(TrayTest, TheRestartCarriesAPackageWaitingForItsAnswer) {
  // Keeps "--autostart" out of the arguments, so the package is the only thing that can follow the
  // program.
  shell.main_visible = true;
  const std::string program = settings.executable.string();
  // The first text is the path as shown, with the replacement character for a byte that is not
  // valid UTF-8; the second holds the path's real bytes. The new image must get the second, since
  // the first names no such file.
  state.pending_package.store("/tmp/reuni\xEF\xBF\xBDo.sorv", "/tmp/reuni\xE3o.sorv");
  ASSERT_TRUE(restart_after_update(state, settings, "1.2.3"));
  EXPECT_EQ(restart_args, (std::vector<std::string>{program, "/tmp/reuni\xE3o.sorv"}));  // not taken yet
  (void)state.pending_package.take();  // the page asks the user
  // Taking the package hands it to the page but does not forget it. Only settle(), which is given
  // the shown form of the path, ends its place in the restart arguments.
  ASSERT_TRUE(restart_after_update(state, settings, "1.2.3"));
  EXPECT_EQ(restart_args, (std::vector<std::string>{program, "/tmp/reuni\xE3o.sorv"}));
  state.pending_package.settle("/tmp/reuni\xEF\xBF\xBDo.sorv");  // imported or declined
  ASSERT_TRUE(restart_after_update(state, settings, "1.2.3"));
  EXPECT_EQ(restart_args, (std::vector<std::string>{program}));
}

// Runs without create_tray(), so the page's check and install must work with no icon present.
// page_install is given no version; it installs what page_check found.
TEST_F(TrayTest, PageUpdateOperations) {
  const std::string package = "page package";
  publish("1.2.3", package, key.signature(package, "ED", "timestamp:1\tfile:1.2.3\tversion:1.2.3"));
  auto found = page_check(state);
  ASSERT_TRUE(found.has_value()) << found.error().full();
  EXPECT_EQ(*found, "1.2.3");
  ASSERT_TRUE(page_install(state).has_value());
  EXPECT_EQ(executable_bytes(), package);
  EXPECT_EQ(restarts, 0);  // the page restarts when the app is idle
}

TEST_F(TrayTest, TheSetupHookCreatesTheTrayOnceTheMainWindowIsUp) {
  // No configuration and no MCP server: the hook starts no sync loop or server here.
  app::AppState hooked;
  // Shares the fixture's TrayState, so the icon and the refresh thread made by the hook can be
  // seen from here.
  hooked.mcp_status = std::make_shared<mcp::McpStatusCell>(false, 0);
  hooked.tray = state.tray;
  hooked.show_main_window = state.show_main_window;
  std::function<void(std::string_view)> handler;
  // The handler is filled only when the hook asks for an icon, so an empty one proves that the
  // tray has not been made yet.
  state.tray->make_icon = [&](std::function<void(std::string_view)> on_item)
      -> Result<std::shared_ptr<platform::Tray>> {
    handler = std::move(on_item);
    return std::shared_ptr<platform::Tray>(icon);
  };
  platform::fake::FakeShell screen;
  app::setup_app(hooked, screen, {"sorvalen"});
  // The window goes first; the tray waits until it is on the screen.
  EXPECT_EQ(screen.requests, (std::vector<std::string>{"restore main", "show main", "when mapped main"}));
  EXPECT_FALSE(handler);
  EXPECT_FALSE(state.tray->refresh_thread.joinable());
  // Reports the window as on the screen, which runs the work the hook left waiting: it makes the
  // icon and starts the refresh thread.
  screen.map(platform::kMainWindow);
  EXPECT_EQ(icon->shape(), kIdleShape);
  EXPECT_EQ(icon->tooltip(), "Sorvalen");
  EXPECT_TRUE(state.tray->refresh_thread.joinable());
  // The thread works on objects of this test, so it is stopped and joined before they are checked
  // further or go out of scope.
  state.tray->refresh_thread.request_stop();
  state.tray->refresh_thread.join();
  ASSERT_TRUE(handler);
  handler("open");
  EXPECT_EQ(shown, 1);
}

// A tray that cannot be made no longer stops the app: the failure is logged
// and the app runs without the icon. After a start at login, where the tray
// would have been all there is on the screen, the main window shows instead.
TEST_F(TrayTest, ATrayThatCannotBeMadeIsLoggedAndTheAppRunsOn) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> requests;  // the window requests once the hook's work has run
  };
  // A normal start has already shown the window when the tray fails, so nothing is added. The
  // start at login waits for no mapping; once the tray has failed it brings up the window with
  // show, unminimize and focus.
  const Case cases[] = {
      {{"sorvalen"}, {"restore main", "show main", "when mapped main"}},
      {{"sorvalen", "--autostart"}, {"restore main", "show main", "unminimize main", "focus main"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    sorvalen::testing::LogCapture log;
    app::AppState other;
    other.mcp_status = std::make_shared<mcp::McpStatusCell>(false, 0);
    other.tray = std::make_shared<TrayState>();
    other.tray->make_icon = [](std::function<void(std::string_view)>) -> Result<std::shared_ptr<platform::Tray>> {
      return fail("no tray");
    };
    platform::fake::FakeShell screen;
    app::setup_app(other, screen, c.args);
    screen.map(platform::kMainWindow);
    EXPECT_EQ(screen.requests, c.requests);
    EXPECT_TRUE(log.has("[sorvalen] tray: no tray; running without the tray icon")) << log.dump();
    EXPECT_EQ(other.tray->icon(), nullptr);
    // With no icon there is nothing to refresh, so no thread may be started.
    EXPECT_FALSE(other.tray->refresh_thread.joinable());
  }
}

}  // namespace
}  // namespace sorvalen::tray
