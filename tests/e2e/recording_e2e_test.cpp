// A recording end to end on a private PulseAudio server (tests/capture/
// pulse_rig.sh) and the fake service: start through the dispatcher, speech
// played to the microphone feed and to the speaker, stop, the worker's live
// finish, the transcript, the playback copies and the events. Then a recording
// killed with SIGKILL (this program run again as a child) and recovered at the
// next start from its WAVs.
//
// The fake service cannot hear: it tells the channels apart by the length of
// the chunk it receives (32 kbit/s MP3, 4,000 bytes a second). The microphone
// says a short phrase, the speaker a long one.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/setup.h"
#include "app/state.h"
#include "base/events.h"
#include "base/paths.h"
#include "fake_service/fake_service.h"
#include "platform/audio_system.h"
#include "platform/linux/pulse_audio_system.h"
#include "store/config.h"
#include "store/session.h"
#include "store/transcript.h"
#include "support/temp_home.h"

extern char** environ;

namespace sorvalen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRig = std::string(SORVALEN_SOURCE_DIR) + "/tests/capture/pulse_rig.sh";
const char* kShortPhrase = "Microfone aqui.";
const char* kLongPhrase =
    "Esta é a frase longa do áudio do sistema, dita devagar para durar vários segundos no teste de ponta a ponta.";
constexpr size_t kLongChunkBytes = 14'000;  // 3.5 s of chunk audio

std::string self_path;

int run(const std::string& command) { return std::system(command.c_str()); }

// The shared state of the app as start-up builds it, over the data folder of $HOME.
std::unique_ptr<app::AppState> make_state() {
  auto state = std::make_unique<app::AppState>();
  state->config = config::load_at_start();
  state->mcp_status = std::make_shared<mcp::McpStatusCell>(false, 0);
  state->worker_queue = std::make_shared<worker::WorkerQueue>();
  state->sessions = std::make_shared<recording::SessionManager>(state->worker_queue);
  state->spawn = [](std::function<void()> task) { task(); };
  return state;
}

platform::CommandReply call(app::AppState& state, std::string_view name, std::string_view args = "{}") {
  platform::CommandReply reply = tl::unexpected<std::string>("<no answer>");
  commands::command_dispatcher(state, name, args, [&](platform::CommandReply r) { reply = std::move(r); });
  return reply;
}

// Waits for a condition on files (another thread or process makes it true).
template <class F>
bool eventually(F done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

class RecordingE2E : public testing::HomeTest {
 protected:
  void SetUp() override {
    rig = home.path() / "rig";
    ASSERT_EQ(run(kRig + " start " + rig.string()), 0);
    ::setenv("XDG_RUNTIME_DIR", (rig / "run").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (rig / "run" / "pulse" / "native").string()).c_str(), 1);
    ASSERT_EQ(run("pactl load-module module-null-sink sink_name=headset sink_properties=device.description=Headset"
                  " > /dev/null"),
              0);
    ::setenv("SORVALEN_SERVICE_URL", service.url().c_str(), 1);
    platform::set_audio_system(platform::make_pulse_audio_system());

    testing::ScriptedAnswer answer;
    answer.on_request = [](const testing::LoggedRequest& request, testing::ScriptedAnswer& a) {
      size_t bytes = 0;
      for (const auto& part : request.parts)
        if (part.name == "file") bytes = part.data.size();
      a.body = nlohmann::json{{"text", bytes >= kLongChunkBytes ? "sistema falando" : "microfone falando"}}.dump();
    };
    service.set_default(answer);

    fs::create_directories(home.data());
    std::ofstream(home.data() / "settings.local.json") << R"({"account":{"token":"e2e-token"}})";
    ASSERT_EQ(run("espeak-ng -v pt -w '" + (home.path() / "short.wav").string() + "' '" + kShortPhrase + "'"), 0);
    ASSERT_EQ(run("espeak-ng -v pt -s 120 -w '" + (home.path() / "long.wav").string() + "' '" + kLongPhrase + "'"),
              0);
  }
  void TearDown() override {
    platform::set_audio_system(nullptr);
    events::set_emitter(nullptr);
    run(kRig + " stop " + rig.string());
  }

  // The microphone hears the short phrase, then the other side says the
  // long one through a web call whose browser plays on a headset, not on
  // the default output.
  void speak() {
    ASSERT_EQ(run("paplay -d micfeed '" + (home.path() / "short.wav").string() + "'"), 0);
    ASSERT_EQ(run("paplay -d headset --client-name=firefox-esr --property=application.process.binary=firefox-esr '" +
                  (home.path() / "long.wav").string() + "'"),
              0);
  }

  void expect_transcript(const std::string& id) {
    auto segments = session::load_segments(id);
    ASSERT_EQ(segments.size(), 2u) << id;
    EXPECT_EQ(segments[0].speaker, "Você");
    EXPECT_EQ(segments[0].channel, "voce");
    EXPECT_EQ(segments[0].text, "microfone falando");
    EXPECT_EQ(segments[1].speaker, "Outros");
    EXPECT_EQ(segments[1].channel, "outros");
    EXPECT_EQ(segments[1].text, "sistema falando");
    EXPECT_LT(segments[0].start, segments[1].start);
  }

  bool session_done(const std::string& id) {
    auto record = session::load_record(id);
    return record && (record->state == session::SessionState::Done || record->state == session::SessionState::Error);
  }

  fs::path rig;
  testing::FakeService service;
};

TEST_F(RecordingE2E, RecordsTranscribesLiveAndCopies) {
  std::mutex m;
  std::vector<nlohmann::json> updates;
  events::set_emitter([&](std::string_view name, const nlohmann::json& payload, events::Target) {
    std::lock_guard lock(m);
    if (name == "session:update") updates.push_back(payload);
  });
  auto state = make_state();
  app::start_recording_pipeline(*state);

  auto started = call(*state, "start_recording");
  ASSERT_TRUE(started) << started.error();
  const auto start = nlohmann::json::parse(*started);
  EXPECT_TRUE(start["mic_started"]) << start.dump();
  EXPECT_TRUE(start["system_started"]) << start.dump();
  const std::string id = start["id"];
  EXPECT_EQ(nlohmann::json::parse(*call(*state, "status"))["state"], "recording");

  speak();
  std::this_thread::sleep_for(1s);  // the capture's last blocks reach the files
  auto stopped = call(*state, "stop_recording");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(nlohmann::json::parse(*stopped)["state"], "processing");

  ASSERT_TRUE(eventually([&] { return session_done(id); }, 120s));
  auto record = session::load_record(id).value();
  EXPECT_EQ(record.state, session::SessionState::Done) << record.error.value_or("");
  EXPECT_EQ(record.progress, "Pronto.");
  expect_transcript(id);
  EXPECT_EQ(service.request_count(), 2u);  // one live chunk per channel, no batch rerun

  for (const char* channel : {"voce", "outros"}) {
    const fs::path mp3 = paths::recordings_dir() / (id + "_" + channel + ".mp3");
    EXPECT_TRUE(eventually([&] { return fs::exists(mp3) && fs::file_size(mp3) > 1000; }, 60s)) << mp3;
  }

  std::lock_guard lock(m);
  std::vector<std::string> seen;
  for (const auto& u : updates) seen.push_back(u["state"].get<std::string>() + " " + u["progress"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"recording Gravando…", "processing Na fila para transcrição…",
                                            "processing Finalizando transcrição…", "done Pronto."}));
  state->worker_queue->close();
}

// Repaired header: the sizes match the file's length.
void expect_sizes_match(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  unsigned char h[44];
  in.read(reinterpret_cast<char*>(h), 44);
  const uint32_t data = h[40] | h[41] << 8 | h[42] << 16 | static_cast<uint32_t>(h[43]) << 24;
  EXPECT_EQ(data, (fs::file_size(wav) - 44) & ~uint64_t{1}) << wav;
}

TEST_F(RecordingE2E, AKilledRecordingIsRecoveredAtTheNextStart) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {self_path.data(), const_cast<char*>("--record-child"), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self_path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_EQ(line.rfind("started ", 0), 0u) << line;
  const std::string id = line.substr(8);

  speak();
  std::this_thread::sleep_for(3s);  // two header refreshes' worth of audio reach the files
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(session::load_record(id)->state, session::SessionState::Recording);

  auto state = make_state();
  app::start_recording_pipeline(*state);
  ASSERT_TRUE(eventually([&] { return session_done(id); }, 120s));
  auto record = session::load_record(id).value();
  EXPECT_EQ(record.state, session::SessionState::Done) << record.error.value_or("");
  expect_transcript(id);
  for (const char* channel : {"voce", "outros"}) expect_sizes_match(paths::recordings_dir() / (id + "_" + channel + ".wav"));
  state->worker_queue->close();
}

// The child of the kill test: starts a recording and waits to be killed.
int record_child() {
  platform::set_audio_system(platform::make_pulse_audio_system());
  auto state = make_state();
  auto started = call(*state, "start_recording");
  if (!started) {
    std::cout << "failed " << started.error() << std::endl;
    return 1;
  }
  std::cout << "started " << nlohmann::json::parse(*started)["id"].get<std::string>() << std::endl;
  for (;;) ::pause();
}

}  // namespace
}  // namespace sorvalen

int main(int argc, char** argv) {
  sorvalen::self_path = std::filesystem::canonical("/proc/self/exe").string();
  if (argc > 1 && std::string(argv[1]) == "--record-child") return sorvalen::record_child();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
