// The record button always answers: with eight retranscriptions and seventy
// uploads held by a service that does not answer, the recording controls,
// the status and the pool for blocking work still answer at once. The
// commands run on the process's own pools, as the running app sets them up.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/commands/dispatcher.h"
#include "base/http.h"
#include "base/tasks.h"
#include "transcribe/chunk_tasks.h"
#include "transcribe/transcriber.h"
#include "unit/recording/recording_fixture.h"

namespace sorvalen::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A service that takes every upload and answers none until released.
class HangingService final : public base::http::Transport {
 public:
  Result<base::http::Response> send(const base::http::Request&) override {
    gate.enter();
    base::http::Response r;
    r.status = 400;
    r.body = R"({"error":{"message":"recusado"}})";
    return r;
  }
  testing::Gate gate;
};

class ControlsTest : public testing::RecordingTest {
 protected:
  ControlsTest() {
    base::http::set_client(service);
    capture->samples = 0;  // header-only channel WAVs: no live chunk to upload
    manager.hooks.spawn = [](std::string, std::function<void()>) {};
    state.config = std::make_shared<config::Config>(json::Value{{"account", {{"token", "tok-123"}}}});
    state.mcp_status = std::make_shared<mcp::McpStatusCell>(true, 47823);
    state.sessions = std::shared_ptr<recording::SessionManager>(&manager, [](recording::SessionManager*) {});
    // As the running app sets them up.
    state.spawn = [](std::function<void()> task) { tasks::runtime().post(std::move(task)); };
    state.spawn_control = [](std::function<void()> task) { tasks::controls().post(std::move(task)); };
    state.spawn_long = [](std::function<void()> task) { tasks::long_work().post(std::move(task)); };
  }
  ~ControlsTest() override { base::http::set_client(nullptr); }

  std::future<platform::CommandReply> send(std::string_view name, const json::Value& args = json::Value::object()) {
    auto answer = std::make_shared<std::promise<platform::CommandReply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(command_dispatcher(state, name, args.dump(), [answer](platform::CommandReply r) { answer->set_value(std::move(r)); }));
    return future;
  }

  std::shared_ptr<HangingService> service = std::make_shared<HangingService>();
  app::AppState state;
};

TEST_F(ControlsTest, TheRecordingControlsAnswerWhileLongWorkHangs) {
  // Eight finished meetings (five seconds of sound per channel: one chunk
  // each) are retranscribed at once: sixteen uploads that hang.
  std::vector<std::future<platform::CommandReply>> retranscriptions;
  for (int i = 0; i < 8; ++i) {
    const std::string id = "20260101-09000" + std::to_string(i) + "-000";
    session::SessionRecord record;
    record.id = id;
    record.title = "Reunião";
    record.state = session::SessionState::Done;
    record.started_at = 100;
    ASSERT_TRUE(session::save_record(record));
    for (const char* name : {"voce", "outros"})
      testing::write_channel_wav(paths::recordings_dir() / (id + "_" + name + ".wav"), 16000 * 5);
    retranscriptions.push_back(send("retranscribe_session", json::Value{{"id", id}}));
  }
  service->gate.wait_entered(16);

  // Seventy more uploads of one run: four hang at the service, the others
  // wait for that run's upload permits.
  auto transcriber = transcribe::transcriber::Transcriber::from_config(*state.config);
  ASSERT_TRUE(transcriber);
  const fs::path folder = home.path() / "chunks";
  fs::create_directories(folder);
  transcribe::ChunkSpawner spawner(folder, *transcriber, "voce");
  std::thread uploads([&] {
    for (int i = 0; i < 70; ++i) {
      transcribe::AudioChunk chunk;
      chunk.pcm.assign(16000, 1000);
      chunk.spans = {{0, static_cast<uint64_t>(i) * 16000}};
      transcribe::spawn_chunk_tasks(spawner, std::move(chunk));
    }
    (void)transcribe::collect_chunk_results(spawner);
  });
  service->gate.wait_entered(20);

  auto answers_at_once = [](auto& f) { return f.wait_for(1s) == std::future_status::ready; };
  auto status = send("status");
  const bool status_answered = answers_at_once(status);
  auto started = send("start_recording");
  const bool start_answered = answers_at_once(started);
  auto stopped = send("stop_recording");
  const bool stop_answered = answers_at_once(stopped);
  // A silence scan, a device list, peaks or a playback copy would run now too.
  auto scan = tasks::blocking().submit([] { return 7; });
  const bool scan_ran = answers_at_once(scan);

  service->gate.release();
  uploads.join();
  for (auto& r : retranscriptions) EXPECT_FALSE(r.get().has_value());  // the service refused them

  EXPECT_TRUE(status_answered);
  EXPECT_TRUE(start_answered);
  EXPECT_TRUE(stop_answered);
  EXPECT_TRUE(scan_ran);
  EXPECT_EQ(json::Value::parse(status.get().value())["state"], "idle");
  EXPECT_TRUE(started.get().has_value());
  EXPECT_EQ(json::Value::parse(stopped.get().value())["state"], "processing");
}

}  // namespace
}  // namespace sorvalen::commands
