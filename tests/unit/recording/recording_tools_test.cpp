// The agents' recording tools over the same fakes as the recording tests.
#include "mcp/recording_tools.h"

#include <gtest/gtest.h>

#include "support/no_descriptors.h"
#include "unit/recording/recording_fixture.h"

namespace sorvalen::mcp {
namespace {

namespace fs = std::filesystem;

// Calls the recording tools by name, over a fake capture and a fixed clock, and checks the JSON or
// the error text they answer. The helper builds new McpTools for each call over the same
// AppHandle, so what one call leaves for the next lives in the shared session manager and in the
// files of the temporary home. Ids follow from the clock: 09:30:05.042 on 14 March 2026 gives
// 20260314-093005-042.
class RecordingToolsTest : public testing::RecordingTest {
 protected:
  RecordingToolsTest() {
    // The manager is a member of the fixture, so the shared pointer gets a deleter that does
    // nothing; the default one would delete an object that did not come from new.
    app.sessions = std::shared_ptr<recording::SessionManager>(&manager, [](auto*) {});
    app.config = std::make_shared<config::Config>();
  }
  ToolResult call(std::string_view name, const char* arguments = nullptr) {
    McpTools tools(app);
    // Left-out arguments reach the tool as a null pointer, not as an empty object.
    json::Value args = arguments ? json::Value::parse(arguments) : json::Value();
    auto result = tools.call(name, arguments ? &args : nullptr);
    // Two kinds of failure are kept apart: an empty result means the call itself failed, while a
    // tool's refusal comes back as a ToolResult with is_error set.
    EXPECT_TRUE(result) << name;
    return result.value_or(ToolResult{"<call error>", true});
  }
  AppHandle app;
};

TEST_F(RecordingToolsTest, StartWritesItsKeysInDeclarationOrder) {
  auto started = call("start_recording");
  ASSERT_FALSE(started.is_error) << started.text;
  // The ordered type keeps the keys as they stand in the text, which the comparison below depends
  // on.
  auto parsed = json::Ordered::parse(started.text);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "state", "started_at", "ended_at", "duration_seconds",
                                            "has_summary", "summary_backend", "summary", "error", "progress",
                                            "capture_mic", "capture_system", "mic_started", "system_started",
                                            "mic_error", "system_error"}));
  // The raw text is checked too, since parsing would lose the indent of two spaces.
  EXPECT_EQ(started.text.find("{\n  \"id\": \"20260314-093005-042\",\n"), 0u) << started.text;

  auto status = json::Value::parse(call("get_recording_status").text);
  EXPECT_EQ(status["state"], "recording");
  EXPECT_EQ(status["recording"]["id"], "20260314-093005-042");
  EXPECT_TRUE(status["recording"]["ended_at"].is_null());
  EXPECT_EQ(status["teams_call_detected"], false);

  auto again = call("start_recording");
  EXPECT_TRUE(again.is_error);
  // The fake capture's own refusal says "captura", so this text is not the fake's passed on.
  EXPECT_EQ(again.text, "Já existe uma gravação em andamento.");
}

// The status tool answers the snapshot's call flag: a call seen while
// nothing records, never while a recording runs.
// A data folder where the channel files cannot be made: the answer (the
// agent's, and the page's, which passes the same text on) says why.
TEST_F(RecordingToolsTest, AStartThatCannotMakeItsFilesSaysWhy) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open a pipe to probe memory; with no
  // descriptor left they report sound objects as bad ones.
  GTEST_SKIP() << "needs every descriptor in use, which the sanitizers' checks cannot run with";
#endif
  ASSERT_TRUE(paths::create_dirs(paths::recordings_dir()));
  ToolResult started;
  tl::expected<recording::StartResult, std::string> begun;
  {
    // Both starts run inside this scope, which ends before is_empty below has to open the folder.
    testing::NoDescriptorsLeft exhausted;
    started = call("start_recording");
    begun = commands::begin_recording(*app.config, manager);
  }
  // The fake capture does not check whether its files opened, so this error cannot come from it.
  const std::string expected = "criar " + (paths::recordings_dir() / "20260314-093005-042_voce.wav").string() +
                               ": Too many open files (os error 24)";
  EXPECT_TRUE(started.is_error);
  EXPECT_EQ(started.text, expected);
  ASSERT_FALSE(begun);
  // The second start fails for the same reason and not with "already in progress": the first
  // failure left no recording behind.
  EXPECT_EQ(begun.error(), expected);
  EXPECT_TRUE(fs::is_empty(paths::recordings_dir()));
}

TEST_F(RecordingToolsTest, StatusReportsTheDetectedCall) {
  std::atomic<bool> call_window{false}, mic_active{false};
  int detection_starts = 0;
  // The hook holds pointers to locals, and the manager outlives the test body, so nothing may poll
  // these sources after the body returns.
  manager.hooks.detection = detect::Sources{&call_window, &mic_active, [&] { ++detection_starts; }};
  manager.hooks.spawn = [](std::string, std::function<void()>) {};  // no watcher outlives the test

  EXPECT_EQ(json::Value::parse(call("get_recording_status").text)["teams_call_detected"], false);
  call_window = true;
  EXPECT_EQ(json::Value::parse(call("get_recording_status").text)["teams_call_detected"], true);
  call_window = false;
  // Either flag is enough on its own: first the window without the microphone, now the microphone
  // without the window.
  mic_active = true;
  EXPECT_EQ(json::Value::parse(call("get_recording_status").text)["teams_call_detected"], true);
  // One detection start for each of the three idle polls; the count is taken before the recording
  // begins.
  EXPECT_EQ(detection_starts, 3);

  ASSERT_FALSE(call("start_recording").is_error);
  // Both flags are now true, so the false below is due to the running recording alone.
  call_window = true;
  EXPECT_EQ(json::Value::parse(call("get_recording_status").text)["teams_call_detected"], false);
}

TEST_F(RecordingToolsTest, StopTwiceInEachLanguage) {
  for (bool english : {false, true}) {
    UI_ENGLISH = english;
    // The second round runs five minutes later, so its meeting gets the id 20260314-093505-042
    // instead of the first one's.
    base::set_clock(std::make_shared<testing::FixedClock>(testing::march_14_0930() +
                                                          std::chrono::minutes(english ? 5 : 0)));
    ASSERT_FALSE(call("start_recording").is_error);
    auto stopped = call("stop_recording");
    ASSERT_FALSE(stopped.is_error) << stopped.text;
    auto row = json::Value::parse(stopped.text);
    EXPECT_EQ(row["state"], "processing");
    auto second = call("stop_recording");
    EXPECT_TRUE(second.is_error);
    EXPECT_EQ(second.text, english ? "No recording in progress." : "Nenhuma gravação em andamento.");
  }
  auto status = json::Value::parse(call("get_recording_status").text);
  EXPECT_EQ(status["state"], "idle");
  EXPECT_TRUE(status["recording"].is_null());
  ASSERT_EQ(status["processing"].size(), 2u);
  EXPECT_EQ(status["processing"][0]["id"], "20260314-093505-042");  // newest first
  EXPECT_EQ(status["processing"][0]["progress"], "Na fila para transcrição…");

  // Polled again after a meeting's work ended: the answer follows the files.
  auto record = *session::load_record("20260314-093505-042");
  record.state = session::SessionState::Done;
  ASSERT_TRUE(session::save_record(record));
  status = json::Value::parse(call("get_recording_status").text);
  ASSERT_EQ(status["processing"].size(), 1u);
  EXPECT_EQ(status["processing"][0]["id"], "20260314-093005-042");
}

TEST_F(RecordingToolsTest, RetranscribeRefusals) {
  // This text is English although UI_ENGLISH is false, as are the two for queued and missing
  // audio; the refusal during a recording is Portuguese.
  auto missing = call("retranscribe_meeting", R"({"meeting_id":"20990101-000000-000"})");
  EXPECT_EQ(missing.text, "Meeting '20990101-000000-000' not found.");

  auto started = call("start_recording");
  ASSERT_FALSE(started.is_error);
  // The spaces around the id must be trimmed before the lookup, or the answer would be "not
  // found".
  auto recording = call("retranscribe_meeting", R"({"meeting_id":" 20260314-093005-042 "})");
  EXPECT_TRUE(recording.is_error);
  EXPECT_EQ(recording.text, "Esta sessão ainda está sendo gravada.");

  ASSERT_FALSE(call("stop_recording").is_error);  // queued: in `transcribing`
  auto queued = call("retranscribe_meeting", R"({"meeting_id":"20260314-093005-042"})");
  EXPECT_EQ(queued.text, "This meeting is already being transcribed.");

  // Emptying the set by hand takes the meeting out of transcription, so the next call gets past
  // that refusal to the check of the audio.
  manager.transcribing.clear();
  for (const char* c : {"voce", "outros"})
    fs::resize_file(paths::recordings_dir() / (std::string("20260314-093005-042_") + c + ".wav"), 1024);
  auto no_audio = call("retranscribe_meeting", R"({"meeting_id":"20260314-093005-042"})");
  EXPECT_EQ(no_audio.text, "This meeting has no saved audio to transcribe.");
  EXPECT_TRUE(events_named("session:changed").empty());
}

}  // namespace
}  // namespace sorvalen::mcp
