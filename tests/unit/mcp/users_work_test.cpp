// The user's own work never waits behind the agents' calls that wait for the
// service: with the MCP server's room for them full, the recording and its
// transcription, retranscriptions, summaries and page commands go on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/commands/dispatcher.h"
#include "base/events.h"
#include "base/tasks.h"
#include "fake_service/fake_service.h"
#include "recording/session_manager.h"
#include "recording/worker.h"
#include "store/session.h"
#include "store/transcript.h"
#include "unit/mcp/live_server.h"
#include "unit/mcp/raw_client.h"
#include "unit/recording/recording_fixture.h"

namespace sorvalen::mcp {
namespace {

using namespace std::chrono_literals;

// Calls `on_change` at every file written or moved into `dir` (a record
// saved), from a thread of its own, while it lives.
class FolderWrites {
 public:
  FolderWrites(const std::filesystem::path& dir, std::function<void()> on_change)
      : m_inotify(::inotify_init1(IN_CLOEXEC)), m_stop(::eventfd(0, EFD_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(m_inotify, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0) << dir;
    m_thread = std::thread([this, on_change = std::move(on_change)] {
      alignas(inotify_event) char buffer[4096];
      for (;;) {
        pollfd fds[] = {{m_inotify, POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
        if (::read(m_inotify, buffer, sizeof buffer) <= 0) return;
        on_change();
      }
    });
  }
  ~FolderWrites() {
    const std::uint64_t one = 1;
    (void)::write(m_stop, &one, sizeof one);
    m_thread.join();
    ::close(m_inotify);
    ::close(m_stop);
  }
  FolderWrites(const FolderWrites&) = delete;
  FolderWrites& operator=(const FolderWrites&) = delete;

 private:
  int m_inotify;
  int m_stop;
  std::thread m_thread;
};

// The user's own work beside the agents' calls that wait for the service.
// The service holds every agent's question and, while a round is checked,
// every upload of a transcription; summaries are answered at once. Commands
// come from the page through the real dispatcher on the process's own pools,
// as the running app sets them up; the meetings' state is read as the agent
// sees it.
class UsersWorkServer : public LiveServer {
 protected:
  static constexpr const char* kAsked = "20260101-090000-000";           // the agents ask about it
  static constexpr const char* kPageRetranscribes = "20260102-090000-000";
  static constexpr const char* kAgentRetranscribes = "20260103-090000-000";
  static constexpr const char* kPageSummarises = "20260104-090000-000";

  // The room as the app has it (64 run, 128 admitted); requests are never
  // refused for the listener's workers (not what is tested here).
  ListenerLimits limits() const override {
    ListenerLimits l;
    l.max_pending_requests = 1024;
    return l;
  }
  void SetUp() override {
    ::setenv("SORVALEN_SERVICE_URL", service.url().c_str(), 1);
    testing::ScriptedAnswer answer = testing::ScriptedAnswer::chat("");
    answer.on_request = [this](const testing::LoggedRequest& r, testing::ScriptedAnswer& a) { serve(r, a); };
    service.set_default(answer);
    events::set_emitter([this](std::string_view, const nlohmann::json&, events::Target) {
      { std::lock_guard lock(m_mutex); }
      m_changed.notify_all();
    });
    for (const char* id : {kAsked, kPageRetranscribes, kAgentRetranscribes, kPageSummarises}) make_meeting(id);
    auto config = std::make_shared<config::Config>(json::Value{{"account", {{"token", "tok"}}}});
    capture->samples = 16000 * 5;
    manager->hooks.spawn = [](std::string, std::function<void()>) {};
    app.sessions = manager;
    app.config = config;
    state.sessions = manager;
    state.config = config;
    state.mcp_status = std::make_shared<McpStatusCell>(true, 47823);
    state.spawn = [](std::function<void()> task) { tasks::runtime().post(std::move(task)); };
    state.spawn_control = [](std::function<void()> task) { tasks::controls().post(std::move(task)); };
    state.spawn_long = [](std::function<void()> task) { tasks::long_work().post(std::move(task)); };
    m_worker = std::thread([this, config] { worker::run(worker::Context{config, manager.get(), nullptr, nullptr}, *queue); });
    m_records = std::make_unique<FolderWrites>(paths::notes_dir(), [this] {
      { std::lock_guard lock(m_mutex); }
      m_changed.notify_all();
    });
    LiveServer::SetUp();
    session = initialize();
  }
  void TearDown() override {
    release_questions();
    release_uploads();
    LiveServer::TearDown();  // once every call is answered
    queue->close();
    m_worker.join();
    m_records.reset();
    events::set_emitter({});
    ::unsetenv("SORVALEN_SERVICE_URL");
  }

  // A meeting with a transcript and two channels of five seconds (one upload each).
  static void make_meeting(const std::string& id) {
    session::SessionRecord record;
    record.id = id;
    record.title = "Reunião";
    record.state = session::SessionState::Done;
    record.started_at = 1767258000;
    record.progress = "Pronto.";
    ASSERT_TRUE(session::save_record(record));
    ASSERT_TRUE(transcribe::write_transcript(id, {{1, 2, "Você", "voce", "vamos fechar o orçamento"}}));
    for (const char* channel : {"voce", "outros"})
      testing::write_channel_wav(paths::recordings_dir() / (id + "_" + channel + ".wav"), 16000 * 5);
  }

  enum class Kind { Question, Summary, Upload, Other };
  // The fake service's part: questions held until released, uploads held
  // while a round holds them, summaries answered at once.
  void serve(const testing::LoggedRequest& r, testing::ScriptedAnswer& a) {
    const Kind kind = r.path == "/v1/audio/transcriptions"      ? Kind::Upload
                      : r.path != "/v1/chat/completions"         ? Kind::Other
                      : r.prompt().find("pergunta ") != std::string::npos ? Kind::Question
                                                                          : Kind::Summary;
    std::unique_lock lock(m_mutex);
    ++m_seen[kind];
    m_changed.notify_all();
    if (kind == Kind::Question) m_changed.wait(lock, [this] { return !m_hold_questions; });
    if (kind == Kind::Upload) m_changed.wait(lock, [this] { return !m_hold_uploads; });
    if (kind == Kind::Summary) a.body = testing::ScriptedAnswer::chat("TITULO: Fechamento\n\n## Orçamento\n- fechado").body;
    if (kind == Kind::Upload) a.body = R"({"segments":[{"text":"Fechamos o orçamento.","start":0,"end":1}]})";
  }
  std::size_t seen(Kind kind) {
    std::lock_guard lock(m_mutex);
    return m_seen[kind];
  }
  // Waits until the service has seen `count` requests of a kind, at most `limit`.
  bool wait_seen(Kind kind, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_seen[kind] >= count; });
  }
  // Waits until `done` holds, looking again at each event, each record saved
  // and each request the service sees, at most `limit`.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      lock.unlock();
      if (done()) return true;
      lock.lock();
      if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    lock.unlock();
    return done();
  }
  void hold_uploads() {
    std::lock_guard lock(m_mutex);
    m_hold_uploads = true;
  }
  void release_uploads() {
    {
      std::lock_guard lock(m_mutex);
      m_hold_uploads = false;
    }
    m_changed.notify_all();
  }
  void release_questions() {
    {
      std::lock_guard lock(m_mutex);
      m_hold_questions = false;
    }
    m_changed.notify_all();
  }

  // A page command; its reply arrives through the future.
  std::future<platform::CommandReply> page(std::string_view name, const json::Value& args = json::Value::object()) {
    auto answer = std::make_shared<std::promise<platform::CommandReply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(commands::command_dispatcher(state, name, args.dump(),
                                             [answer](platform::CommandReply r) { answer->set_value(std::move(r)); }));
    return future;
  }
  // The agents' view of a meeting (get_meetings).
  nlohmann::json meeting(const std::string& id) {
    nlohmann::json reply = call_tool(session, "get_meetings", R"({"meeting_ids":[")" + id + R"("]})");
    if (!reply.is_object()) return nullptr;
    auto detail = nlohmann::json::parse(reply["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
    return detail.is_object() && !detail["meetings"].empty() ? detail["meetings"][0] : nlohmann::json();
  }
  bool is_in(const std::string& id, session::SessionState state) {
    auto record = session::load_record(id);
    return record && record->state == state;
  }
  bool is_done(const std::string& id) { return is_in(id, session::SessionState::Done); }
  bool being_transcribed(const std::string& id) {
    std::lock_guard lock(manager->mutex);
    return manager->transcribing.contains(id);
  }

  // Agents' questions about kAsked, each on a connection of its own in
  // `session`, numbered from `first`.
  void ask(std::vector<std::unique_ptr<RawClient>>& connections, int first, int count) {
    for (int n = first; n < first + count; ++n) {
      connections.push_back(std::make_unique<RawClient>(port));
      EXPECT_TRUE(connections.back()->send(post_of(port, question(n, kAsked), session)));
    }
  }

  // While the agents' calls stay held, the user's work goes on: a
  // retranscription from the page and one asked by an agent each start
  // within a second (the meeting shows "processing"), and their uploads
  // reach the service; a summary from the page starts within a second; a
  // recording starts, stops and is transcribed. (How long the uploads take
  // to come is the audio's encoding, which the sanitizers slow down a lot on
  // a loaded machine: not bounded here.)
  void expect_users_work_goes_on() {
    hold_uploads();
    const std::size_t uploads = seen(Kind::Upload);

    auto retranscribed = page("retranscribe_session", json::Value{{"id", kPageRetranscribes}});
    EXPECT_TRUE(wait_until([&] { return is_in(kPageRetranscribes, session::SessionState::Processing); }, 1s))
        << "the page's retranscription did not start";
    EXPECT_TRUE(wait_seen(Kind::Upload, uploads + 2, 60s));
    const nlohmann::json by_page = meeting(kPageRetranscribes);
    EXPECT_EQ(by_page["state"], "processing") << by_page.dump();
    EXPECT_EQ(by_page["progress"], "Na fila para transcrição…");

    nlohmann::json started =
        call_tool(session, "retranscribe_meeting", R"({"meeting_id":")" + std::string(kAgentRetranscribes) + R"("})");
    ASSERT_TRUE(started.is_object());
    EXPECT_NE(started["result"]["content"][0]["text"].get<std::string>().find("\"started\""), std::string::npos)
        << started.dump();
    EXPECT_TRUE(wait_until([&] { return is_in(kAgentRetranscribes, session::SessionState::Processing); }, 1s))
        << "the agent's retranscription did not start";
    EXPECT_TRUE(wait_seen(Kind::Upload, uploads + 4, 60s));
    EXPECT_EQ(meeting(kAgentRetranscribes)["state"], "processing");

    const std::size_t summaries = seen(Kind::Summary);
    auto summary = page("summarize_session", json::Value{{"id", kPageSummarises}});
    EXPECT_TRUE(wait_seen(Kind::Summary, summaries + 1, 1s)) << "the page's summary did not start";
    ASSERT_EQ(summary.wait_for(60s), std::future_status::ready) << "the page's summary was not made";
    const auto made = summary.get();
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(meeting(kPageSummarises)["title"], "Fechamento");

    auto recording = page("start_recording");
    ASSERT_EQ(recording.wait_for(1s), std::future_status::ready) << "the recording did not start";
    const auto recorded = recording.get();
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    const std::string recorded_id = json::Value::parse(*recorded)["id"];
    auto stopped = page("stop_recording");
    ASSERT_EQ(stopped.wait_for(1s), std::future_status::ready) << "the recording did not stop";
    ASSERT_TRUE(stopped.get().has_value());

    // The uploads go on: each transcription ends while the questions wait.
    release_uploads();
    ASSERT_EQ(retranscribed.wait_for(60s), std::future_status::ready);
    const auto redone = retranscribed.get();
    EXPECT_TRUE(redone.has_value()) << redone.error();
    // (The agent's retranscription tells its end after it leaves the
    // transcriptions under way.)
    EXPECT_TRUE(wait_until([&] {
      return is_done(kAgentRetranscribes) && !being_transcribed(kAgentRetranscribes) && is_done(recorded_id);
    }))
        << "the agent's retranscription or the recording's transcription did not end";
    EXPECT_FALSE(session::load_segments(recorded_id).empty());
    // A page command that is not long work answers too.
    auto listed = page("recordings_usage");
    EXPECT_EQ(listed.wait_for(1s), std::future_status::ready);
  }

  testing::FakeService service{0, 160};
  std::shared_ptr<testing::FakeCapture> capture = std::make_shared<testing::FakeCapture>();
  std::shared_ptr<worker::WorkerQueue> queue = std::make_shared<worker::WorkerQueue>();
  std::shared_ptr<recording::SessionManager> manager = std::make_shared<recording::SessionManager>(queue, capture);
  app::AppState state;
  std::string session;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<Kind, std::size_t> m_seen;
  bool m_hold_questions = true;
  bool m_hold_uploads = false;
  std::thread m_worker;
  std::unique_ptr<FolderWrites> m_records;
};

TEST_F(UsersWorkServer, TheUsersWorkNeverWaitsBehindTheAgentsCalls) {
  const int running = static_cast<int>(TransportLimits{}.long_call_workers);
  const int admitted = static_cast<int>(TransportLimits{}.max_long_calls);
  std::vector<std::unique_ptr<RawClient>> agents;

  SCOPED_TRACE("as many questions held at the service as may run at once");
  ask(agents, 1, running);
  ASSERT_TRUE(wait_seen(Kind::Question, running, 60s));
  expect_users_work_goes_on();

  SCOPED_TRACE("and as many more waiting for a place as the room admits");
  // One question more than the room admits: one is refused, so the room is full.
  const std::size_t before = agents.size();
  ask(agents, running + 1, admitted - running + 1);
  std::vector<RawClient*> added;
  for (std::size_t i = before; i < agents.size(); ++i) added.push_back(agents[i].get());
  const int refused = first_answered(added);
  ASSERT_GE(refused, 0) << "no question was refused";
  EXPECT_TRUE(added[refused]->reply().starts_with("HTTP/1.1 503")) << "the room was not full";
  EXPECT_EQ(seen(Kind::Question), static_cast<std::size_t>(running));
  expect_users_work_goes_on();

  // Every agent's question is still held.
  for (const auto& a : agents) {
    if (a.get() == added[refused]) continue;
    EXPECT_FALSE(a->answered_now());
  }
}

// Retranscriptions that agents started go on in a room of their own: with
// 64 of them waiting for the service (those that run hold their uploads
// there, the others wait for a place), the page's summary and its
// retranscription reach the service while every agent's is still unfinished.
TEST_F(UsersWorkServer, TheUsersWorkNeverWaitsBehindTheAgentsRetranscriptions) {
  release_questions();
  hold_uploads();
  constexpr int kAgents = 64;
  std::vector<std::string> ids;
  for (int i = 0; i < kAgents; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20260201-%02d%02d00-000", 10 + i / 60, i % 60);
    ids.emplace_back(id);
    make_meeting(id);
  }
  for (const std::string& id : ids) {
    nlohmann::json started = call_tool(session, "retranscribe_meeting", R"({"meeting_id":")" + id + R"("})");
    ASSERT_TRUE(started.is_object()) << id;
    ASSERT_NE(started["result"]["content"][0]["text"].get<std::string>().find("\"started\""), std::string::npos)
        << started.dump();
  }
  auto all_agents_unfinished = [&] {
    for (const std::string& id : ids)
      if (!being_transcribed(id)) return false;
    return true;
  };
  // Every place of the agents' room holds its two uploads at the service.
  const std::size_t agents_uploads = 2 * tasks::kAgentWorkThreads;
  ASSERT_TRUE(wait_seen(Kind::Upload, agents_uploads, 60s));
  EXPECT_TRUE(all_agents_unfinished());

  const std::size_t summaries = seen(Kind::Summary);
  auto summary = page("summarize_session", json::Value{{"id", kPageSummarises}});
  auto retranscribed = page("retranscribe_session", json::Value{{"id", kPageRetranscribes}});
  EXPECT_TRUE(wait_seen(Kind::Summary, summaries + 1, 60s)) << "the page's summary did not reach the service";
  EXPECT_TRUE(wait_seen(Kind::Upload, agents_uploads + 2, 60s))
      << "the page's retranscription did not reach the service";
  EXPECT_TRUE(all_agents_unfinished()) << "the user's work reached the service only after agents' work ended";
  ASSERT_EQ(summary.wait_for(60s), std::future_status::ready) << "the page's summary was not made";
  EXPECT_TRUE(summary.get().has_value());

  release_uploads();
  ASSERT_EQ(retranscribed.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(retranscribed.get().has_value());
  // Every agent's retranscription ends before the test's HOME goes.
  EXPECT_TRUE(wait_until([&] {
    for (const std::string& id : ids)
      if (being_transcribed(id) || !is_done(id)) return false;
    return true;
  }, 300s));
}

}  // namespace
}  // namespace sorvalen::mcp
