// The user deletes a meeting while work on it runs: a busy meeting is
// refused with a text the page shows, and a deletion that gets through (the
// sync pull's, or the page's during a playback copy) is never undone by the
// work: no file of the meeting exists or appears afterwards. Edits of its
// transcript are refused the same way while a transcription would replace
// them.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/commands/dispatcher.h"
#include "mcp/tools.h"
#include "mcp/transport.h"
#include "recording/summarize.h"
#include "recording/worker.h"
#include "store/recordings.h"
#include "store/transcript.h"
#include "unit/recording/recording_fixture.h"

namespace sorvalen::commands {
namespace {

namespace fs = std::filesystem;
using session::SessionState;
using transcribe::Transcript;

using testing::Gate;
using testing::HeldChat;

class DeletionTest : public testing::RecordingTest {
 protected:
  DeletionTest() {
    manager.hooks.spawn = [](std::string, std::function<void()>) {};  // no auto-stop watchers
    state.config = std::make_shared<config::Config>(json::Value{{"account", {{"token", "tok-123"}}}});
    state.mcp_status = std::make_shared<mcp::McpStatusCell>(true, 47823);
    state.sessions = std::shared_ptr<recording::SessionManager>(&manager, [](recording::SessionManager*) {});
    context.config = state.config;
    context.manager = &manager;
    context.batch = [this](const std::vector<session::ChannelAudio>&) -> Result<Transcript> {
      batch_gate.enter();
      return Transcript{{session::Segment{1, 2, "Você", "voce", "olá"}}, std::nullopt};
    };
    context.playback = [](const fs::path&) {};
  }

  platform::CommandReply delete_meeting(const std::string& id) {
    std::optional<platform::CommandReply> got;
    EXPECT_TRUE(command_dispatcher(state, "delete_session", json::Value{{"id", id}}.dump(),
                                   [&](platform::CommandReply r) { got = std::move(r); }));
    return got.value_or(tl::unexpected<std::string>("<no answer>"));
  }

  // A finished meeting with its record, transcript and two channel WAVs.
  std::string finished_meeting(const std::string& id, size_t samples = 16000) {
    session::SessionRecord record;
    record.id = id;
    record.title = "Reunião - 14/03/2026 09:30";
    record.state = SessionState::Done;
    record.started_at = 100;
    record.progress = "Pronto.";
    EXPECT_TRUE(session::save_record(record));
    EXPECT_TRUE(transcribe::write_transcript(id, {{0, 1, "Você", "voce", "oi"}}));
    for (const char* name : {"voce", "outros"})
      testing::write_channel_wav(paths::recordings_dir() / (id + "_" + name + ".wav"), samples);
    return id;
  }

  // Every file under the data folder whose name begins with the id
  // (temporary files of the writers included).
  std::vector<std::string> files_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home.data())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(id, 0) == 0 || name.rfind("." + id, 0) == 0) out.push_back(name);
    }
    return out;
  }

  app::AppState state;
  worker::Context context;
  Gate batch_gate;
};

const std::string kBusyPt = "Esta reunião ainda está sendo transcrita ou resumida. Exclua-a quando terminar.";

TEST_F(DeletionTest, TheUserDeletesTheMeetingWhileWorkRuns) {
  // Recording: refused in both languages; the capture's files stay.
  auto started = begin_recording(config, manager);
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->record.id;
  EXPECT_EQ(delete_meeting(id).error(),
            "Esta reunião está sendo gravada. Pare ou cancele a gravação antes de excluí-la.");
  UI_ENGLISH = true;
  EXPECT_EQ(delete_meeting(id).error(), "This meeting is being recorded. Stop or cancel the recording before deleting it.");
  UI_ENGLISH = false;
  EXPECT_TRUE(fs::exists(session::record_path(id)));
  EXPECT_TRUE(fs::exists(paths::recordings_dir() / (id + "_voce.wav")));

  // Queued: stopped, waiting for the worker.
  ASSERT_TRUE(finish_recording(manager));
  EXPECT_EQ(delete_meeting(id).error(), kBusyPt);
  UI_ENGLISH = true;
  EXPECT_EQ(delete_meeting(id).error(),
            "This meeting is still being transcribed or summarised. Delete it once that is done.");
  UI_ENGLISH = false;

  // Transcribing: the worker's batch run is held.
  auto job = queue->receive();
  ASSERT_TRUE(job);
  std::thread worker_thread([&, job = std::move(*job)]() mutable { worker::process_job(context, std::move(job)); });
  batch_gate.wait_entered();
  EXPECT_EQ(delete_meeting(id).error(), kBusyPt);
  batch_gate.release();
  worker_thread.join();
  EXPECT_EQ(session::load_record(id)->state, SessionState::Done);

  // Finished: deleted for good.
  EXPECT_EQ(delete_meeting(id).value(), "true");
  EXPECT_EQ(files_of(id), std::vector<std::string>{});
}

TEST_F(DeletionTest, RetranscribingAndSummarisingAreRefusedAndADeletionThatGetsThroughWins) {
  struct Case {
    std::string work;
    bool through_the_store;  // deleted by the sync pull, which no busy check stops
  };
  const Case cases[] = {{"retranscription", false}, {"retranscription", true}, {"summary", false}, {"summary", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work + (c.through_the_store ? " (store)" : " (page)"));
    const std::string id = finished_meeting("20260101-09000" + std::to_string(n++) + "-000");
    Gate gate;
    std::future<tl::expected<session::SessionDetail, std::string>> run;
    if (c.work == "retranscription") {
      context.batch = [&](const std::vector<session::ChannelAudio>&) -> Result<Transcript> {
        gate.enter();
        return Transcript{{session::Segment{1, 2, "Você", "voce", "de novo"}}, std::nullopt};
      };
      run = std::async(std::launch::async, [&] { return run_retranscription(id, context, nullptr); });
    } else {
      summarize::ChatOptions options;
      options.transport = std::make_shared<HeldChat>(gate);
      run = std::async(std::launch::async,
                       [&, options] { return run_summary(id, *state.config, manager, nullptr, options); });
    }
    gate.wait_entered();
    if (c.through_the_store) {
      session::delete_session(id);
    } else {
      EXPECT_EQ(delete_meeting(id).error(), kBusyPt);
    }
    gate.release();
    auto answer = run.get();
    if (c.through_the_store) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "Sessão '" + id + "' não encontrada.");
      EXPECT_EQ(files_of(id), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(answer) << answer.error();
      EXPECT_FALSE(manager.busy(id));
      EXPECT_EQ(manager.summarizing.count(id), 0u);
      EXPECT_EQ(delete_meeting(id).value(), "true");
      EXPECT_EQ(files_of(id), std::vector<std::string>{});
    }
  }
}

// The page's transcript editor and an agent's speaker rename, while the
// meeting is recorded or transcribed: refused with a text to retry by (an
// edit answered as done would be replaced by the transcription's result);
// once the work is over both go through and stay.
TEST_F(DeletionTest, TranscriptEditsAreRefusedWhileATranscriptionWouldReplaceThem) {
  mcp::AppHandle agents;
  agents.sessions = state.sessions;
  agents.config = state.config;
  mcp::McpTools tools(agents);
  auto edit_page = [&](const std::string& id) {
    std::optional<platform::CommandReply> got;
    const json::Value args{{"id", id}, {"segments", json::Value::parse(R"([{"start":0,"end":1,"speaker":"Ana","channel":"voce","text":"editado"}])")}};
    EXPECT_TRUE(command_dispatcher(state, "update_transcript", args.dump(), [&](platform::CommandReply r) { got = std::move(r); }));
    return got.value_or(tl::unexpected<std::string>("<no answer>"));
  };
  auto rename_by_agent = [&](const std::string& id) {
    json::Value args{{"meeting_id", id}, {"from", "Você"}, {"to", "Bia"}};
    return tools.call("rename_speaker", &args).value_or(mcp::ToolResult{"<call error>", true});
  };
  const std::string recording_pt = "Esta reunião está sendo gravada. Edite a transcrição quando a gravação terminar.";
  const std::string recording_en = "This meeting is being recorded. Edit its transcript once the recording ends.";
  const std::string transcribing_pt = "Esta reunião ainda está sendo transcrita. Edite a transcrição quando terminar.";
  const std::string transcribing_en = "This meeting is still being transcribed. Edit its transcript once that is done.";
  const auto expect_refused = [&](const std::string& id, const std::string& pt, const std::string& en) {
    for (const bool english : {false, true}) {
      UI_ENGLISH = english;
      const auto edited = edit_page(id);
      ASSERT_FALSE(edited) << "answered as done: " << *edited;
      EXPECT_EQ(edited.error(), english ? en : pt);
      const mcp::ToolResult renamed = rename_by_agent(id);
      EXPECT_TRUE(renamed.is_error);
      EXPECT_EQ(renamed.text, english ? en : pt);
    }
    UI_ENGLISH = false;
  };

  // Recorded, then queued for the worker.
  auto started = begin_recording(config, manager);
  ASSERT_TRUE(started) << started.error();
  expect_refused(started->record.id, recording_pt, recording_en);
  ASSERT_TRUE(finish_recording(manager));
  expect_refused(started->record.id, transcribing_pt, transcribing_en);
  ASSERT_TRUE(queue->receive());
  manager.transcribing.clear();

  // Retranscribed: held at its request to the service.
  const std::string id = finished_meeting("20260101-090000-000");
  auto run = std::async(std::launch::async, [&] { return run_retranscription(id, context, nullptr); });
  batch_gate.wait_entered();
  expect_refused(id, transcribing_pt, transcribing_en);
  batch_gate.release();
  ASSERT_TRUE(run.get());
  EXPECT_EQ(session::load_segments(id).at(0).text, "olá");
  EXPECT_EQ(session::load_segments(id).at(0).speaker, "Você");

  // Over: both go through, and stay.
  const mcp::ToolResult renamed = rename_by_agent(id);
  ASSERT_FALSE(renamed.is_error) << renamed.text;
  EXPECT_EQ(json::Value::parse(renamed.text)["utterances_changed"], 1);
  EXPECT_EQ(session::load_segments(id).at(0).speaker, "Bia");
  ASSERT_TRUE(edit_page(id)) << edit_page(id).error();
  EXPECT_EQ(session::load_segments(id).at(0).text, "editado");
}

// A service that answers every transcription upload, once released, with
// the line "olá".
class HeldTranscription final : public base::http::Transport {
 public:
  Result<base::http::Response> send(const base::http::Request&) override {
    gate.enter();
    base::http::Response r;
    r.status = 200;
    r.body = R"({"text":"olá","segments":[{"start":0.0,"end":1.0,"text":"olá"}]})";
    return r;
  }
  Gate gate;
};

// An edit of the transcript sent right after a retranscription was asked
// for (the next request of an agent's JSON-RPC batch, the page's next
// command) is refused with the transcription's text: the meeting counts as
// being transcribed from before the answer, so the retranscription never
// undoes an edit answered as done.
TEST_F(DeletionTest, AnEditSentRightAfterARetranscriptionIsRefusedNotUndone) {
  auto service = std::make_shared<HeldTranscription>();
  base::http::set_client(service);
  const std::string transcribing = "Esta reunião ainda está sendo transcrita. Edite a transcrição quando terminar.";
  const std::string id = finished_meeting("20260101-090000-000", 16000 * 5);

  // The agent: [retranscribe_meeting, rename_speaker] in one batch.
  std::promise<void> retranscribed;
  mcp::AppHandle agents;
  agents.sessions = state.sessions;
  agents.config = state.config;
  agents.wake_sync = [&] { retranscribed.set_value(); };
  {
    mcp::Transport transport(agents);
    const auto post = [&](std::optional<std::string> session, std::string body) {
      mcp::HttpRequest r;
      r.method = "POST";
      r.path = "/mcp";
      r.host = "localhost";
      r.session_id = std::move(session);
      r.body = std::move(body);
      return transport.handle(r);
    };
    const mcp::HttpReply opened = post(std::nullopt, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    ASSERT_EQ(opened.status, 200);
    const std::string call = R"({"jsonrpc":"2.0","method":"tools/call","id":)";
    const mcp::HttpReply reply = post(
        opened.headers.at(0).second,
        "[" + call + R"(1,"params":{"name":"retranscribe_meeting","arguments":{"meeting_id":")" + id + R"("}}},)" +
            call + R"(2,"params":{"name":"rename_speaker","arguments":{"meeting_id":")" + id +
            R"(","from":"Você","to":"Bia"}}}])");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::Value answers = json::Value::parse(reply.body);
    ASSERT_EQ(answers.size(), 2u) << reply.body;
    EXPECT_EQ(json::Value::parse(answers[0]["result"]["content"][0]["text"].get<std::string>())["status"], "started");
    EXPECT_EQ(answers[1]["result"]["isError"], true) << reply.body;
    EXPECT_EQ(answers[1]["result"]["content"][0]["text"], transcribing) << reply.body;
    EXPECT_EQ(session::load_segments(id).at(0).speaker, "Você");
    service->gate.release();
    ASSERT_EQ(retranscribed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  // The retranscription leaves its claim on the meeting just after it wakes
  // the sync; the page's own retranscription below needs it gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (bool claimed = true; claimed && std::chrono::steady_clock::now() < deadline; std::this_thread::yield()) {
    std::lock_guard lock(manager.mutex);
    claimed = manager.transcribing.contains(id);
  }
  EXPECT_EQ(session::load_segments(id).at(0).text, "olá");
  EXPECT_NE(session::load_segments(id).at(0).speaker, "Bia");

  // The page: its edit comes while the retranscription waits for its task.
  std::vector<std::function<void()>> waiting;
  state.spawn_long = [&](std::function<void()> task) { waiting.push_back(std::move(task)); };
  std::optional<platform::CommandReply> retranscription;
  ASSERT_TRUE(command_dispatcher(state, "retranscribe_session", json::Value{{"id", id}}.dump(),
                                 [&](platform::CommandReply r) { retranscription = std::move(r); }));
  ASSERT_EQ(waiting.size(), 1u);
  std::optional<platform::CommandReply> edited;
  const json::Value edit{{"id", id}, {"segments", json::Value::parse(R"([{"start":0,"end":1,"speaker":"Ana","channel":"voce","text":"editado"}])")}};
  ASSERT_TRUE(command_dispatcher(state, "update_transcript", edit.dump(),
                                 [&](platform::CommandReply r) { edited = std::move(r); }));
  ASSERT_TRUE(edited);
  ASSERT_FALSE(*edited) << "answered as done: " << **edited;
  EXPECT_EQ(edited->error(), transcribing);
  waiting.front()();
  ASSERT_TRUE(retranscription);
  EXPECT_TRUE(*retranscription) << retranscription->error();
  EXPECT_EQ(session::load_segments(id).at(0).text, "olá");
  base::http::set_client(nullptr);
}

TEST_F(DeletionTest, TheWorkerWritesNothingOfAMeetingDeletedDuringItsTranscription) {
  const std::string id = finished_meeting("20260101-090000-000");
  session::SessionRecord record = *session::load_record(id);
  record.state = SessionState::Processing;
  ASSERT_TRUE(session::save_record(record));
  manager.transcribing.insert(id);
  std::thread worker_thread([&] {
    worker::process_job(context, worker::WorkerJob{record, session::channel_wavs(id), nullptr, std::nullopt});
  });
  batch_gate.wait_entered();
  session::delete_session(id);  // as the sync pull does
  batch_gate.release();
  worker_thread.join();
  EXPECT_EQ(files_of(id), std::vector<std::string>{});
  EXPECT_FALSE(manager.busy(id));
}

TEST_F(DeletionTest, AMeetingDeletedDuringItsPlaybackCopyGetsNoMp3) {
  // Ten minutes per channel: the copy is still encoding when the user deletes.
  const std::string id = finished_meeting("20260101-090000-000", 16000 * 600);
  const fs::path wav = paths::recordings_dir() / (id + "_voce.wav");
  std::thread copy([&] { worker::encode_playback_mp3(wav); });
  // The copy has begun once its temporary file exists.
  for (bool begun = false; !begun;) {
    for (const auto& entry : fs::directory_iterator(paths::recordings_dir()))
      begun = begun || entry.path().filename().string().find(".mp3") != std::string::npos;
    if (!begun) std::this_thread::yield();
  }
  EXPECT_EQ(delete_meeting(id).value(), "true");
  copy.join();
  EXPECT_EQ(files_of(id), std::vector<std::string>{});
}

}  // namespace
}  // namespace sorvalen::commands
