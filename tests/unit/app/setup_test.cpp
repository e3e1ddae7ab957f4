/*
 * Checks what application start does to the shared AppState and to the shell, using a fake shell
 * that records requests as text in order. setup_app gets the command line, leaves a package path
 * in state.pending_package, announces it through the global event emitter and asks the shell for
 * the main window; the tests read these three traces. The recording pipeline runs with a real
 * worker thread instead: a session and its WAV file are stored first, then the pipeline starts and
 * the test polls the stored record for the outcome.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/events.h"
#include "base/paths.h"
#include "platform/fake/fake_shell.h"
#include "store/session.h"
#include "support/temp_home.h"
#include "support/wav_fixture.h"

namespace sorvalen::app {
namespace {

class SetupTest : public sorvalen::testing::HomeTest {
 protected:
  SetupTest() {
    state.mcp_status = std::make_shared<mcp::McpStatusCell>(false, 0);  // no server in tests
    events::set_emitter([this](std::string_view name, const nlohmann::json& payload, events::Target) {
      emitted.emplace_back(std::string(name) + " " + payload.dump());
    });
  }
  ~SetupTest() override { events::set_emitter(nullptr); }

  AppState state;
  platform::fake::FakeShell shell;
  std::vector<std::string> emitted;
};

TEST_F(SetupTest, FirstPackageArgumentIsKeptAsGivenAndMainIsShown) {
  setup_app(state, shell, {"/usr/bin/sorvalen", "rel/A.sorv", "/abs/B.sorv"});
  EXPECT_EQ(state.pending_package.take(), "rel/A.sorv");  // not resolved against the working folder
  EXPECT_EQ(emitted, std::vector<std::string>{R"(package:open-request "rel/A.sorv")"});
  // The rest of the start waits until the window is on the screen.
  EXPECT_EQ(shell.requests, (std::vector<std::string>{"restore main", "show main", "when mapped main"}));
}

TEST_F(SetupTest, StartAtLoginLeavesEveryWindowHidden) {
  setup_app(state, shell, {"sorvalen", "--autostart"});
  // Restoring is still requested, but neither the show nor the wait for the window to be mapped.
  EXPECT_EQ(shell.requests, std::vector<std::string>{"restore main"});
  EXPECT_EQ(state.pending_package.take(), std::nullopt);
  EXPECT_TRUE(emitted.empty());
}

// The worker runs a session that the previous run left processing; signed
// out, its batch transcription fails and the session ends in error.
TEST_F(SetupTest, TheWorkerTakesTheRecoveredSessions) {
  session::SessionRecord record;
  record.id = "20260314-093005-042";
  record.title = "t";
  record.state = session::SessionState::Processing;
  ASSERT_TRUE(session::save_record(record));
  ASSERT_TRUE(paths::create_dirs(paths::recordings_dir()));
  std::ofstream(paths::recordings_dir() / (record.id + "_voce.wav"), std::ios::binary)
      << sorvalen::testing::wav_bytes({}, std::string(4000, '\x10'));
  // An empty configuration holds no token, which is what signed out means here.
  state.config = std::make_shared<config::Config>();
  state.worker_queue = std::make_shared<worker::WorkerQueue>();
  state.sessions = std::make_shared<recording::SessionManager>(state.worker_queue);

  start_recording_pipeline(state);
  // Polls for at most 500 × 20 ms = 10 seconds, so a stuck worker ends in a failed check instead
  // of a hang.
  for (int i = 0; i < 500 && session::load_record(record.id)->state == session::SessionState::Processing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker thread's job
  auto done = session::load_record(record.id).value();
  EXPECT_EQ(done.state, session::SessionState::Error);
  EXPECT_EQ(done.progress, "Falhou.");
  // The error state can be stored before the copy exists, so the file is polled for separately.
  const auto mp3 = paths::recordings_dir() / (record.id + "_voce.mp3");  // copies follow a failure too
  for (int i = 0; i < 500 && !std::filesystem::exists(mp3); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::filesystem::exists(mp3));
  state.worker_queue->close();
}

TEST_F(SetupTest, ShowMainWindowShowsUnminimizesAndFocuses) {
  show_main_window(shell);
  EXPECT_EQ(shell.requests, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

}  // namespace
}  // namespace sorvalen::app
