// A summary end to end: the `summarize_session` command through the real
// dispatcher and its task, against the fake service run as its own program
// (tests/fake_service/main.cpp) with a script and a request log. Checks the
// reply, the record, the note file, the sync wake-up and the prompt bytes the
// service received.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/state.h"
#include "base/paths.h"
#include "recording/summarize.h"
#include "store/config.h"
#include "store/session.h"
#include "store/transcript.h"
#include "support/temp_home.h"

extern char** environ;

namespace sorvalen {
namespace {

namespace fs = std::filesystem;

// The digits spell 2026-03-14 09:30:05.042, the same instant as `started_at` below when read as
// UTC, so the id and the record agree.
constexpr const char* kId = "20260314-093005-042";

// Binary mode keeps the bytes exact for the comparison with the note. A file that cannot be opened
// reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces an existing file. The temporary stream closes at the end of its statement, so the bytes
// are on file before another process or the app reads them.
void write_all(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The fake service program on a free port, until destroyed.
class FakeServiceProcess {
 public:
  // Port 0 lets the program choose its port, so the constructor blocks until the child prints its
  // first line or closes its output. If the start fails, `url()` stays empty and the caller must
  // check it.
  FakeServiceProcess(const fs::path& script, const fs::path& log) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe. It has no use for the read
    // end, which stays with the parent.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = SORVALEN_FAKE_SERVICE;
    std::vector<std::string> args = {program, "--port", "0", "--script", script.string(), "--log", log.string()};
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, so the list must be complete before this
    // loop and outlive the spawn call. The null entry after it ends the array.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number and leaves the pid unspecified on failure; -1 marks that
    // there is no child to stop.
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string prefix = "listening on ";
    // Everything after the 13 characters of the prefix is the address. Any other first line leaves
    // it empty.
    if (line.rfind(prefix, 0) == 0) m_url = line.substr(prefix.size());
  }
  ~FakeServiceProcess() {
    // The guard matters: kill with -1 would signal every process this user may signal. The wait
    // then reaps the child, so that no zombie stays behind.
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }
  const std::string& url() const { return m_url; }

 private:
  pid_t m_pid = -1;
  std::string m_url;
};

class SummaryE2E : public testing::HomeTest {};

TEST_F(SummaryE2E, SummarizeSessionThroughTheDispatcherAgainstTheFakeServiceProgram) {
  // A meeting in the library, its transcript, a participant list and the account token.
  write_all(paths::data_dir() / "settings.local.json", R"({"account":{"token":"e2e-token","email":"a@b.c"}})");
  session::SessionRecord record;
  record.id = kId;
  record.title = "Reunião - 14/03/2026 09:30";
  record.state = session::SessionState::Done;
  // The two times lie 1,800 seconds apart, which is the "30 min" expected in the note's header
  // line.
  record.started_at = 1773480605.042;
  record.ended_at = 1773482405.042;
  record.duration_seconds = 1800;
  record.progress = "Pronto.";
  ASSERT_TRUE(session::save_record(record));
  const std::string transcript = "[00:00:01] Você: vamos revisar o cronograma\n[00:00:04] Outros: e o budget";
  write_all(session::transcript_text_path(kId), transcript);
  write_all(session::participants_path(kId), session::Participants{{"Oderico"}, {}}.serialize());

  const fs::path script = home.path() / "script.json";
  const fs::path log = home.path() / "requests.jsonl";
  // The scripted reply is wrapped in a Markdown fence and opens with a TITULO line. The checks
  // below expect the fence gone and that line turned into the title, not left in the summary.
  write_all(script, json::compact(json::Value{
                        {"paths",
                         {{"/v1/chat/completions",
                           {{{"chat", "```markdown\nTITULO: Cronograma e budget com Oderico\n\n## Cronograma\n"
                                      "- revisão\n\n## Próximos passos\n\n- **Revisar o budget** (Oderico)\n```"}}}}}}}));
  FakeServiceProcess service(script, log);
  ASSERT_FALSE(service.url().empty()) << "the fake service did not start";
  ::setenv("SORVALEN_SERVICE_URL", service.url().c_str(), 1);

  // The shared state as start-up builds it; async commands run on a task thread.
  app::AppState state;
  state.config = config::load_at_start();
  state.mcp_status = std::make_shared<mcp::McpStatusCell>(false, 0);
  state.worker_queue = std::make_shared<worker::WorkerQueue>();
  state.sessions = std::make_shared<recording::SessionManager>(state.worker_queue);
  std::vector<std::thread> tasks;
  // Each task gets its own thread, kept in `tasks` because a joinable std::thread must be joined
  // before it is destroyed.
  state.spawn = [&](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
  // A plain int is enough: it is read only after the join below, which orders any task's increment
  // before the read.
  int wakes = 0;
  state.wake_sync = [&] { ++wakes; };

  std::mutex m;
  std::condition_variable cv;
  std::optional<platform::CommandReply> reply;
  ASSERT_TRUE(commands::command_dispatcher(state, "summarize_session", R"({"id":"20260314-093005-042"})",
                                           [&](platform::CommandReply r) {
                                             std::lock_guard lock(m);
                                             reply = std::move(r);
                                             cv.notify_all();
                                           }));
  {
    std::unique_lock lock(m);
    // The predicate covers a reply that arrived before this wait began, when the notification has
    // already passed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reply.has_value(); }));
  }
  // The reply can come before its task has returned, so the join is what makes the state and
  // `wakes` settled for the checks.
  for (auto& t : tasks) t.join();
  ::unsetenv("SORVALEN_SERVICE_URL");

  // The outer value is the optional and the inner one the expected: `**reply` is the JSON text of
  // a successful command.
  ASSERT_TRUE(*reply) << reply->error();
  const auto detail = json::Value::parse(**reply);
  EXPECT_EQ(detail["id"], kId);
  EXPECT_EQ(detail["title"], "Cronograma e budget com Oderico");
  EXPECT_EQ(detail["has_summary"], true);
  const std::string note =
      "## Cronograma\n- revisão\n\n## Próximos passos\n\n- **Revisar o budget** (Oderico)";
  EXPECT_EQ(detail["summary"], note);
  EXPECT_EQ(detail["transcript"], transcript);

  auto stored = session::load_record(kId).value();
  EXPECT_EQ(stored.title, "Cronograma e budget com Oderico");
  EXPECT_EQ(stored.summary, note);
  EXPECT_TRUE(stored.has_summary);
  EXPECT_EQ(stored.state, session::SessionState::Done);
  const std::string note_file = read_all(session::summary_note_path(kId));
  EXPECT_EQ(note_file, "# Cronograma e budget com Oderico\n\n> 14/03/2026 às 09:30 · 30 min · gravado com sorvalen\n\n" +
                           note + "\n");
  EXPECT_EQ(detail["note_markdown"], note_file);
  EXPECT_EQ(wakes, 1);

  // The service saw one chat request carrying the single-request prompt.
  std::ifstream lines(log);
  std::vector<json::Value> requests;
  for (std::string line; std::getline(lines, line);) requests.push_back(json::Value::parse(line));
  // Exactly one entry: a retry or a transcript split over several requests would add more.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer e2e-token");
  // The expected text comes from the app's own prompt function, so this pins what goes into it
  // (the participants line, a blank line, the transcript) and not the prompt's wording.
  EXPECT_EQ(requests[0]["prompt"], summarize::single_prompt("Participantes: Oderico\n\n" + transcript));
}

}  // namespace
}  // namespace sorvalen
