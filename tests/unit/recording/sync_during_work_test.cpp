// Changes from another device that the sync pulls while a meeting is being
// summarised or transcribed here, against the service's feed (a cursor over
// the list of every device's changes, this one's own pushes included): what
// either device made survives, both go out together, and a meeting deleted
// anywhere stays deleted. The real summary and retranscription run, held at
// their request to the service while the sync pulls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "base/diag.h"
#include "fake_service/fake_service.h"
#include "support/full_disk.h"
#include "recording/summarize.h"
#include "recording/worker.h"
#include "store/folders.h"
#include "store/recordings.h"
#include "store/sync.h"
#include "store/transcript.h"
#include "unit/recording/recording_fixture.h"

namespace sorvalen::sync {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using session::Segment;
using testing::Gate;
using testing::HeldChat;
using testing::ScriptedAnswer;

constexpr const char* kId = "20260314-093005-123";
constexpr std::int64_t kExchanged = 1'000'000;  // the version both devices agreed on, in ms

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void set_mtime_ms(const fs::path& path, std::int64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The meeting as another device sends it: its title, private notes and the
// speaker of the other channel's line.
Json remote_meeting(std::int64_t updated_at, const std::string& title, const std::string& notes,
                    const std::string& other_speaker) {
  return {{"kind", "meeting"},
          {"id", kId},
          {"updated_at", updated_at},
          {"deleted", false},
          {"payload",
           {{"record", {{"id", kId}, {"title", title}, {"state", "done"}, {"started_at", 1773480605.5},
                        {"progress", "Pronto."}}},
            {"note_md", ""},
            {"private_notes", notes},
            {"segments", Json::array({{{"start", 0.0}, {"end", 1.0}, {"speaker", "Você"}, {"channel", "voce"},
                                       {"text", "oi"}},
                                      {{"start", 2.0}, {"end", 3.0}, {"speaker", other_speaker},
                                       {"channel", "outros"}, {"text", "tudo bem"}}})},
            {"participants", nullptr}}}};
}

Json remote_deletion(std::int64_t updated_at) {
  return {{"kind", "meeting"}, {"id", kId}, {"updated_at", updated_at}, {"deleted", true}, {"payload", nullptr}};
}

constexpr const char* kOther = "20260315-101500-000";

// Notes longer than a meeting's record.
const std::string kLongNotes = "minha nota\n\n" + std::string(4000, 'x');

// The other meeting as another device sends it: its title and notes, no transcript.
Json other_meeting(std::int64_t updated_at, const std::string& title, const std::string& notes) {
  return {{"kind", "meeting"},
          {"id", kOther},
          {"updated_at", updated_at},
          {"deleted", false},
          {"payload",
           {{"record", {{"id", kOther}, {"title", title}, {"state", "done"}, {"started_at", 1773570900.0},
                        {"progress", "Pronto."}}},
            {"note_md", ""},
            {"private_notes", notes},
            {"segments", Json::array()},
            {"participants", nullptr}}}};
}

// Resumed: a retranscription the app was killed in the middle of, resumed
// by the next start.
enum class Work { None, Summary, Retranscription, FailedRetranscription, Resumed };

// The table's checks reach into the fixture: its members are public.
class SyncDuringWorkTest : public testing::RecordingTest {
 public:
  SyncDuringWorkTest() {
    base::set_clock(nullptr);  // sync versions are file times: the real clock
    account = std::make_shared<config::Config>(
        Json::object({{"account", {{"token", "tok"}, {"email", "ana@example.com"}}}}));
    sync.config = account.get();
    sync.busy = [this](std::string_view id) { return manager.busy(id); };
    work.config = account;
    work.manager = &manager;
    work.batch = [this](const std::vector<session::ChannelAudio>&) -> Result<transcribe::Transcript> {
      gate->enter();
      if (batch_fails) return fail(Error("HTTP 500").context("canal 'outros'"));
      return transcribe::Transcript{
          {Segment{0, 1, "Você", "voce", "oi de novo"}, Segment{2, 3, "Outros", "outros", "tudo ótimo"}}, std::nullopt};
    };
    work.playback = [](const fs::path&) {};
  }
  ~SyncDuringWorkTest() override { ::unsetenv("SORVALEN_SERVICE_URL"); }

  // A fresh service and a finished meeting exchanged with it at kExchanged:
  // a transcript of two lines, private notes and its two channel recordings.
  void start_over() {
    feed = std::make_unique<testing::FakeService>();
    ::setenv("SORVALEN_SERVICE_URL", feed->url().c_str(), 1);
    base::http::set_client(nullptr);
    feed->serve_account_and_sync(R"("ana@example.com")");
    feed->accept_token("tok");
    session::delete_session(kId);
    session::SessionRecord record;
    record.id = kId;
    record.title = "Reunião";
    record.state = session::SessionState::Done;
    record.started_at = 1773480605.5;
    record.progress = "Pronto.";
    ASSERT_TRUE(session::save_record(record));
    ASSERT_TRUE(transcribe::write_transcript(
        kId, {Segment{0, 1, "Você", "voce", "oi"}, Segment{2, 3, "Outros", "outros", "tudo bem"}}));
    ASSERT_TRUE(paths::write_atomic(session::private_notes_path(kId), "minha nota"));
    for (const char* name : {"voce", "outros"})
      testing::write_channel_wav(paths::recordings_dir() / (std::string(kId) + "_" + name + ".wav"), 16000);
    for (const auto& file : version_files(kId))
      if (fs::exists(file)) set_mtime_ms(file, kExchanged);
    std::lock_guard lock(SYNC_STATE_LOCK);
    SyncState state;
    state.account = "ana@example.com";
    state.meetings[kId] = kExchanged;
    ASSERT_TRUE(state.save());
  }

  // The meeting items pushed so far, from the n-th on.
  std::vector<Json> pushed_from(std::size_t n) {
    std::vector<Json> out;
    const auto items = feed->pushed_items();
    for (std::size_t i = n; i < items.size(); ++i) {
      Json item = Json::parse(items[i]);
      if (item["id"] == kId) out.push_back(std::move(item));
    }
    return out;
  }

  std::vector<std::string> speakers_here() {
    std::vector<std::string> out;
    for (const auto& segment : session::load_segments(kId)) out.push_back(segment.speaker);
    return out;
  }

  // Runs the work held at its request; `during` joins the feed once it waits
  // there, and two rounds pull it before `edit` is made here and the work
  // goes on. Returns the work's answer (the error text, or "" when it
  // succeeded).
  std::string run_work(Work kind, const std::vector<Json>& during,
                       const std::function<void(SyncDuringWorkTest&)>& edit) {
    gate = std::make_unique<Gate>();
    batch_fails = kind == Work::FailedRetranscription;
    std::future<tl::expected<session::SessionDetail, std::string>> running;
    if (kind == Work::Summary) {
      summarize::ChatOptions options;
      options.transport = std::make_shared<HeldChat>(*gate);
      running = std::async(std::launch::async,
                           [this, options] { return commands::run_summary(kId, *account, manager, nullptr, options); });
    } else {
      running = std::async(std::launch::async, [this] { return commands::run_retranscription(kId, work, nullptr); });
    }
    gate->wait_entered();
    for (const auto& item : during) feed->add_feed_item(item.dump());
    sync_round(sync);
    sync_round(sync);
    if (edit) edit(*this);
    gate->release();
    auto answer = running.get();
    return answer ? std::string() : answer.error();
  }

  // A summary answered at once; its answer ("" when it succeeded).
  std::string summarise_now() {
    Gate open;
    open.release();
    summarize::ChatOptions options;
    options.transport = std::make_shared<HeldChat>(open);
    auto made = commands::run_summary(kId, *account, manager, nullptr, options);
    return made ? std::string() : made.error();
  }

  // Both meetings as the two devices agree on them: a fresh data folder and
  // service, the meeting of start_over and another one, each pushed once by
  // this device and its echo pulled back.
  void exchange_both() {
    fs::remove_all(paths::data_dir());
    start_over();
    session::SessionRecord other;
    other.id = kOther;
    other.title = "Outra";
    other.state = session::SessionState::Done;
    other.started_at = 1773570900.0;
    other.progress = "Pronto.";
    ASSERT_TRUE(session::save_record(other));
    ASSERT_TRUE(paths::write_atomic(session::private_notes_path(kOther), "outra nota"));
    {
      std::lock_guard lock(SYNC_STATE_LOCK);
      SyncState state;
      state.account = "ana@example.com";
      ASSERT_TRUE(state.save());
    }
    sync_round(sync);
    sync_round(sync);
    ASSERT_EQ(feed->pushed_items().size(), 2u);
  }

  // The items of one meeting (or of the folder list, "all") pushed since the n-th.
  std::vector<Json> pushed_of(const std::string& id, std::size_t n) {
    std::vector<Json> out;
    const auto items = feed->pushed_items();
    for (std::size_t i = n; i < items.size(); ++i) {
      Json item = Json::parse(items[i]);
      if (item["id"] == id) out.push_back(std::move(item));
    }
    return out;
  }

  // One wave of changes: its items join the feed, `edit` is made here, and
  // a round runs.
  struct Wave {
    std::vector<Json> items;
    std::function<void(SyncDuringWorkTest&)> edit = nullptr;
  };
  void run_waves(const std::vector<Wave>& waves) {
    for (const Wave& wave : waves) {
      for (const auto& item : wave.items) feed->add_feed_item(item.dump());
      if (wave.edit) wave.edit(*this);
      sync_round(sync);
    }
  }

  // Runs `kind` held at its request to the service while the waves `during`
  // come, then the waves `after` once it has answered, then two more
  // rounds. Returns the work's answer ("" when it succeeded or none ran).
  std::string run_through(Work kind, const std::function<std::vector<Wave>(SyncDuringWorkTest&)>& during,
                          const std::function<std::vector<Wave>(SyncDuringWorkTest&)>& after) {
    gate = std::make_unique<Gate>();
    batch_fails = false;
    std::future<std::string> running;
    const auto answer_of = [](const tl::expected<session::SessionDetail, std::string>& done) {
      return done ? std::string() : done.error();
    };
    if (kind == Work::Summary) {
      summarize::ChatOptions options;
      options.transport = std::make_shared<HeldChat>(*gate);
      running = std::async(std::launch::async, [this, options, answer_of] {
        return answer_of(commands::run_summary(kId, *account, manager, nullptr, options));
      });
    } else if (kind == Work::Retranscription) {
      running = std::async(std::launch::async,
                           [this, answer_of] { return answer_of(commands::run_retranscription(kId, work, nullptr)); });
    } else if (kind == Work::Resumed) {
      // Killed while transcribing: the record says so on disk, and the next
      // start queues the meeting again.
      auto record = session::load_record(kId).value();
      record.state = session::SessionState::Processing;
      record.progress = "Transcrevendo (pode levar alguns minutos)…";
      EXPECT_TRUE(session::save_record(record));
      auto jobs = worker::recover_interrupted();
      EXPECT_EQ(jobs.size(), 1u);
      if (jobs.empty()) return "<no job>";
      {
        std::lock_guard lock(manager.mutex);
        manager.transcribing.insert(kId);
      }
      running = std::async(std::launch::async, [this, job = std::move(jobs[0])]() mutable {
        worker::process_job(work, std::move(job));
        return std::string();
      });
    }
    if (running.valid()) gate->wait_entered();
    work_began = now_ms();
    run_waves(during(*this));
    gate->release();
    const std::string answer = running.valid() ? running.get() : std::string();
    run_waves(after(*this));
    for (int round = 0; round < 2; ++round) sync_round(sync);
    return answer;
  }

  // The texts of the `account:error` events sent so far.
  std::vector<std::string> account_errors() {
    std::vector<std::string> out;
    for (const auto& event : events_named("account:error")) out.push_back(event.payload.get<std::string>());
    return out;
  }

  std::shared_ptr<config::Config> account;
  Context sync;
  std::int64_t work_began = 0;  // when the work reached the service (ms since 1970)
  worker::Context work;
  std::unique_ptr<testing::FakeService> feed;
  std::unique_ptr<Gate> gate;
  bool batch_fails = false;
};

// The private notes edited here a minute ago.
void notes_edited_here_a_minute_ago() {
  ASSERT_TRUE(paths::write_atomic(session::private_notes_path(kId), "minha nota daqui"));
  set_mtime_ms(session::private_notes_path(kId), now_ms() - 60'000);
}

// A folder "A" made here and exchanged.
void exchange_folder_a(SyncDuringWorkTest& t) {
  ASSERT_TRUE(folders::create("A", ""));
  sync_round(t.sync);
}

// The folder list as another device sends it: the list here and a folder
// "Projeto B" added there.
Json folder_list_with_projeto_b() {
  Json listed = Json::parse(json::compact(folders::list_to_json(folders::list())));
  listed.push_back({{"id", "fld-projeto-b"}, {"title", "Projeto B"}, {"description", ""},
                    {"created_at", 1773480700.0}, {"session_ids", Json::array()}});
  return {{"kind", "folders"}, {"id", "all"}, {"updated_at", now_ms()}, {"deleted", false}, {"payload", listed}};
}

struct Case {
  const char* name;
  // Done here before the work, and pushed by a round (its echo then waits in the feed).
  std::function<void()> edit_before;
  Work work;
  std::vector<Json> during;
  // A successful retranscription after the first work ended.
  bool retranscribe_after = false;
  std::function<void(SyncDuringWorkTest&, const std::string& answer, std::size_t pushed_before_work)> check;
  // Done here while the work waits, after the rounds that pulled `during`.
  std::function<void(SyncDuringWorkTest&)> edit_during = nullptr;
};

TEST_F(SyncDuringWorkTest, AMeetingSummarisedOrHeldWhileChangesArrive) {
  const std::string not_found = "Sessão '" + std::string(kId) + "' não encontrada.";
  // The rename made elsewhere and the transcript made here, here and in
  // everything pushed since (never the old title over the rename).
  const auto renamed_with_the_new_transcript = [](SyncDuringWorkTest& t, std::size_t before) {
    const auto record = session::load_record(kId).value();
    EXPECT_EQ(record.title, "Renomeada");
    EXPECT_EQ(record.state, session::SessionState::Done);
    EXPECT_EQ(session::load_segments(kId).at(1).text, "tudo ótimo");
    const auto sent = t.pushed_from(before);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["payload"]["segments"][1]["text"], "tudo ótimo");
    for (const auto& item : sent) EXPECT_EQ(item["payload"]["record"]["title"], "Renomeada") << item.dump();
  };
  // The summary made here and the line another device added to the notes,
  // here and in the last item pushed since; returns that item.
  const auto summary_here_notes_from_elsewhere = [](SyncDuringWorkTest& t, std::size_t before) {
    const auto record = session::load_record(kId).value();
    EXPECT_EQ(record.title, "Planejamento");
    EXPECT_EQ(record.summary, "Decidimos o plano.");
    EXPECT_NE(read_bytes(session::summary_note_path(kId)).find("Decidimos o plano."), std::string::npos);
    EXPECT_EQ(read_bytes(session::private_notes_path(kId)), "minha nota\n\nligar para o cliente");
    const auto sent = t.pushed_from(before);
    EXPECT_FALSE(sent.empty());
    Json last = sent.empty() ? Json::object() : sent.back();
    EXPECT_EQ(last["payload"]["record"]["summary"], "Decidimos o plano.");
    EXPECT_EQ(last["payload"]["private_notes"], "minha nota\n\nligar para o cliente");
    return last;
  };
  // Renamed and summarised on another device, with a line added to the notes.
  Json summarised_elsewhere = remote_meeting(2'000'000, "Renomeada", "minha nota\n\nligar para o cliente", "Outros");
  summarised_elsewhere["payload"]["record"]["summary"] = "Resumo de lá.";
  summarised_elsewhere["payload"]["record"]["has_summary"] = true;
  summarised_elsewhere["payload"]["note_md"] = "# Resumo de lá.";
  Json renamed_again_elsewhere = summarised_elsewhere;
  renamed_again_elsewhere["updated_at"] = 2'100'000;
  renamed_again_elsewhere["payload"]["record"]["title"] = "Renomeada de novo";
  const Case cases[] = {
      {"notes and a speaker changed on another device during a summary",
       nullptr,
       Work::Summary,
       {remote_meeting(2'000'000, "Reunião", "minha nota\n\nligar para o cliente", "Cliente")},
       false,
       [&](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         EXPECT_EQ(t.speakers_here(), (std::vector<std::string>{"Você", "Cliente"}));
         // Both go out together, newer than what the other device sent.
         Json last = summary_here_notes_from_elsewhere(t, before);
         EXPECT_GT(last["updated_at"].get<std::int64_t>(), 2'000'000);
         EXPECT_EQ(last["payload"]["segments"][1]["speaker"], "Cliente");
       }},
      {"an update then a deletion on one page during a summary",
       nullptr,
       Work::Summary,
       {remote_meeting(2'000'000, "Renomeada", "minha nota", "Outros"), remote_deletion(2'500'000)},
       false,
       [&](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, not_found);
         EXPECT_FALSE(fs::exists(session::record_path(kId)));
         EXPECT_FALSE(fs::exists(session::summary_note_path(kId)));
         EXPECT_TRUE(t.pushed_from(before).empty());
       }},
      {"this device's own push then a deletion during a summary",
       [] { ASSERT_TRUE(paths::write_atomic(session::private_notes_path(kId), "minha nota editada")); },
       Work::Summary,
       {remote_deletion(2'500'000)},
       false,
       [&](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, not_found);
         EXPECT_FALSE(fs::exists(session::record_path(kId)));
         EXPECT_TRUE(t.pushed_from(before).empty());
       }},
      {"this device's own push then a deletion during a retranscription",
       [] { ASSERT_TRUE(paths::write_atomic(session::private_notes_path(kId), "minha nota editada")); },
       Work::Retranscription,
       {remote_deletion(2'500'000)},
       false,
       [](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         EXPECT_FALSE(fs::exists(session::record_path(kId)));
         EXPECT_FALSE(fs::exists(session::segments_path(kId)));
         EXPECT_TRUE(t.pushed_from(before).empty());
       }},
      {"an update then a deletion on one page during a retranscription",
       nullptr,
       Work::Retranscription,
       {remote_meeting(2'000'000, "Renomeada", "minha nota", "Cliente"), remote_deletion(2'500'000)},
       false,
       [](SyncDuringWorkTest& t, const std::string&, std::size_t before) {
         EXPECT_FALSE(fs::exists(session::record_path(kId)));
         EXPECT_TRUE(t.pushed_from(before).empty());
       }},
      {"a rename pulled during a retranscription that succeeds",
       nullptr,
       Work::Retranscription,
       {remote_meeting(2'000'000, "Renomeada", "minha nota", "Outros")},
       false,
       [&](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         renamed_with_the_new_transcript(t, before);
       }},
      {"a rename pulled during a retranscription that fails, then one that succeeds",
       nullptr,
       Work::FailedRetranscription,
       {remote_meeting(2'000'000, "Renomeada", "minha nota", "Outros")},
       true,
       [&](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "canal 'outros'");
         renamed_with_the_new_transcript(t, before);
       }},
      {"a rename here during a retranscription after another device's update was pulled",
       nullptr,
       Work::Retranscription,
       {summarised_elsewhere},
       false,
       [](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         // The title given here stays; what only the other device changed arrives.
         const auto record = session::load_record(kId).value();
         EXPECT_EQ(record.title, "Planejamento");
         EXPECT_EQ(record.state, session::SessionState::Done);
         EXPECT_EQ(record.summary, "Resumo de lá.");
         EXPECT_TRUE(record.has_summary);
         EXPECT_EQ(read_bytes(session::summary_note_path(kId)), "# Resumo de lá.");
         EXPECT_EQ(read_bytes(session::private_notes_path(kId)), "minha nota\n\nligar para o cliente");
         EXPECT_EQ(session::load_segments(kId).at(1).text, "tudo ótimo");
         // And everything pushed since carries all of it.
         const auto sent = t.pushed_from(before);
         ASSERT_FALSE(sent.empty());
         const Json& last = sent.back();
         EXPECT_EQ(last["payload"]["record"]["title"], "Planejamento");
         EXPECT_EQ(last["payload"]["record"]["summary"], "Resumo de lá.");
         EXPECT_EQ(last["payload"]["note_md"], "# Resumo de lá.");
         EXPECT_EQ(last["payload"]["private_notes"], "minha nota\n\nligar para o cliente");
         EXPECT_EQ(last["payload"]["segments"][1]["text"], "tudo ótimo");
         for (const auto& item : sent) EXPECT_NE(item["payload"]["record"]["title"], "Renomeada") << item.dump();
       },
       [](SyncDuringWorkTest&) { ASSERT_TRUE(session::update_title(kId, "Planejamento")); }},
      {"a summary made here during a retranscription after another device's update was pulled",
       nullptr,
       Work::Retranscription,
       {remote_meeting(2'000'000, "Renomeada", "minha nota\n\nligar para o cliente", "Outros")},
       false,
       [&](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         // The summary made here (it titles the meeting too) stays with its
         // note over the other device's rename; the notes' new line arrives.
         EXPECT_TRUE(session::load_record(kId).value().has_summary);
         Json last = summary_here_notes_from_elsewhere(t, before);
         EXPECT_EQ(last["payload"]["note_md"], read_bytes(session::summary_note_path(kId)));
         EXPECT_EQ(last["payload"]["segments"][1]["text"], "tudo ótimo");
       },
       [](SyncDuringWorkTest& t) { EXPECT_EQ(t.summarise_now(), ""); }},
      {"two updates from another device pulled during a retranscription",
       nullptr,
       Work::Retranscription,
       {summarised_elsewhere, renamed_again_elsewhere},
       false,
       [](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         // The later title wins over the earlier one, which was never made here.
         const auto record = session::load_record(kId).value();
         EXPECT_EQ(record.title, "Renomeada de novo");
         EXPECT_EQ(record.summary, "Resumo de lá.");
         EXPECT_EQ(read_bytes(session::summary_note_path(kId)), "# Resumo de lá.");
         const auto sent = t.pushed_from(before);
         ASSERT_FALSE(sent.empty());
         EXPECT_EQ(sent.back()["payload"]["record"]["title"], "Renomeada de novo");
         EXPECT_EQ(sent.back()["payload"]["segments"][1]["text"], "tudo ótimo");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    if (c.edit_before) {
      c.edit_before();
      sync_round(sync);
      ASSERT_EQ(pushed_from(0).size(), 1u);
    }
    const std::size_t before = feed->pushed_items().size();
    std::string answer = run_work(c.work, c.during, c.edit_during);
    for (int round = 0; round < 3; ++round) sync_round(sync);
    if (c.retranscribe_after) {
      // The failed work left its failure on the record, under the change pulled meanwhile.
      const auto failed = session::load_record(kId).value();
      EXPECT_EQ(failed.title, "Renomeada");
      EXPECT_EQ(failed.state, session::SessionState::Error);
      EXPECT_EQ(failed.error, "canal 'outros': HTTP 500");
      batch_fails = false;
      auto again = commands::run_retranscription(kId, work, nullptr);
      ASSERT_TRUE(again) << again.error();
      for (int round = 0; round < 2; ++round) sync_round(sync);
    }
    c.check(*this, answer, before);
    std::lock_guard lock(SYNC_STATE_LOCK);
    EXPECT_TRUE(SyncState::load().deletions.empty());
  }
}

// What either device made survives whenever its change arrives, against the
// service's feed; each row starts from both meetings exchanged.
TEST_F(SyncDuringWorkTest, EachDevicesChangesSurviveWhenTheyArrive) {
  using Waves = std::vector<Wave>;
  const auto none = [](SyncDuringWorkTest&) { return Waves{}; };
  const auto no_setup = [](SyncDuringWorkTest&) {};
  // The new transcript made here, and the last item of the meeting pushed since carries it.
  const auto new_transcript_everywhere = [](SyncDuringWorkTest& t, std::size_t before) {
    EXPECT_EQ(session::load_segments(kId).at(1).text, "tudo ótimo");
    EXPECT_EQ(session::load_record(kId).value().state, session::SessionState::Done);
    const auto sent = t.pushed_of(kId, before);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["payload"]["segments"][1]["text"], "tudo ótimo");
  };
  // `title` and `notes` here and in every item of the meeting pushed since.
  const auto kept_everywhere = [](SyncDuringWorkTest& t, std::size_t before, const std::string& title,
                                  const std::string& notes) {
    EXPECT_EQ(session::load_record(kId).value().title, title);
    EXPECT_EQ(read_bytes(session::private_notes_path(kId)), notes);
    const auto sent = t.pushed_of(kId, before);
    ASSERT_FALSE(sent.empty());
    for (const auto& item : sent) {
      EXPECT_EQ(item["payload"]["record"]["title"], title) << item.dump();
      EXPECT_EQ(item["payload"]["private_notes"], notes) << item.dump();
    }
  };
  // A sync.json as an older version left it after retranscribing the meeting
  // while another device's change came: the change held back (the cursor
  // before it, marked `held` or `deferred`), the work's transcript and
  // outcome written since.
  const auto left_by_an_older_version = [](std::string marks) {
    return [marks](SyncDuringWorkTest& t) {
      SyncState now;
      {
        std::lock_guard lock(SYNC_STATE_LOCK);
        now = SyncState::load();
      }
      Json meetings = Json::object();
      for (const auto& [id, version] : now.meetings) meetings[id] = version;
      Json old = {{"account", "ana@example.com"}, {"cursor", now.cursor}, {"meetings", meetings}};
      if (marks == "held") {
        old["held"] = {{kId, now.meetings.at(kId)}};
        old["held_records"] = {{kId, Json::parse(session::load_record(kId).value().serialize())}};
      } else {
        old["deferred"] = {{kId, now_ms()}};
      }
      ASSERT_TRUE(paths::write_atomic(paths::sync_state_file(), old.dump(2)));
      // The other device's change is a second older than the work's files:
      // file times come from a coarser clock than now_ms(), and a change
      // stamped a moment before a write could still count as the newer.
      t.feed->add_feed_item(remote_meeting(now_ms() - 1000, "Renomeada", "minha nota\n\nde lá", "Outros").dump());
      ASSERT_TRUE(transcribe::write_transcript(
          kId, {Segment{0, 1, "Você", "voce", "oi de novo"}, Segment{2, 3, "Outros", "outros", "tudo ótimo"}}));
      auto record = session::load_record(kId).value();
      record.progress = "Pronto.";
      ASSERT_TRUE(session::save_record(record));
    };
  };
  const auto renamed_with_notes_from_there = [&](SyncDuringWorkTest& t, const std::string& answer,
                                                 std::size_t before) {
    EXPECT_EQ(answer, "");
    kept_everywhere(t, before, "Renomeada", "minha nota\n\nde lá");
    new_transcript_everywhere(t, before);
    std::lock_guard lock(SYNC_STATE_LOCK);
    EXPECT_TRUE(SyncState::load().unmerged.empty());
  };
  // A rename of the meeting here, and one from the other device at `at`
  // relative to now (ms), pulled by the same round.
  const auto both_renamed = [](std::int64_t at) {
    return [at](SyncDuringWorkTest&) {
      return Waves{{{remote_meeting(now_ms() + at, "De lá", "minha nota", "Outros")},
                    [](SyncDuringWorkTest&) { ASSERT_TRUE(session::update_title(kId, "Daqui")); }}};
    };
  };
  const auto titles = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& folder : list) out.push_back(folder["title"]);
    return out;
  };

  struct Row {
    const char* name;
    std::function<void(SyncDuringWorkTest&)> setup;  // once both meetings are exchanged
    Work work;
    std::function<std::vector<Wave>(SyncDuringWorkTest&)> during;
    std::function<std::vector<Wave>(SyncDuringWorkTest&)> after;
    std::function<void(SyncDuringWorkTest&, const std::string& answer, std::size_t pushed_before)> check;
  };
  const Row rows[] = {
      {"the folder list after a busy meeting, with a folder made here meanwhile",
       exchange_folder_a,
       Work::Retranscription,
       [](SyncDuringWorkTest&) {
         return Waves{{{remote_meeting(now_ms(), "Renomeada", "minha nota", "Outros"), folder_list_with_projeto_b()},
                       [](SyncDuringWorkTest&) { ASSERT_TRUE(folders::create("Local", "")); }},
                      {}};
       },
       none,
       [&](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         const std::vector<std::string> all = {"A", "Local", "Projeto B"};
         EXPECT_EQ(titles(Json::parse(json::compact(folders::list_to_json(folders::list())))), all);
         const auto lists = t.pushed_of("all", before);
         ASSERT_FALSE(lists.empty());
         for (const auto& list : lists) EXPECT_EQ(titles(list["payload"]), all);
         kept_everywhere(t, before, "Renomeada", "minha nota");
         new_transcript_everywhere(t, before);
       }},
      {"an item before a busy meeting on its page, then a rename of it here",
       no_setup,
       Work::Retranscription,
       [](SyncDuringWorkTest&) {
         return Waves{{{other_meeting(now_ms(), "Outra de lá", "outra nota"),
                        remote_meeting(now_ms(), "Reunião", "minha nota\n\nde lá", "Outros")}},
                      {{}, [](SyncDuringWorkTest&) { ASSERT_TRUE(session::update_title(kOther, "Outra daqui")); }},
                      {},
                      {}};
       },
       [](SyncDuringWorkTest&) {
         return Waves{{{}, [](SyncDuringWorkTest&) {
                         ASSERT_TRUE(paths::write_atomic(session::private_notes_path(kOther), "nota daqui"));
                       }}};
       },
       [&](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         EXPECT_EQ(session::load_record(kOther).value().title, "Outra daqui");
         const auto sent = t.pushed_of(kOther, before);
         ASSERT_FALSE(sent.empty());
         for (const auto& item : sent) EXPECT_EQ(item["payload"]["record"]["title"], "Outra daqui") << item.dump();
         EXPECT_EQ(sent.back()["payload"]["private_notes"], "nota daqui");
         kept_everywhere(t, before, "Reunião", "minha nota\n\nde lá");
       }},
      {"two notes edits from another device during one retranscription",
       no_setup,
       Work::Retranscription,
       [](SyncDuringWorkTest&) {
         return Waves{{{remote_meeting(now_ms(), "Reunião", "minha nota\n\nA", "Outros")}},
                      {{remote_meeting(now_ms() + 1, "Reunião", "minha nota\n\nA\n\nB", "Outros")}}};
       },
       none,
       [&](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         kept_everywhere(t, before, "Reunião", "minha nota\n\nA\n\nB");
         new_transcript_everywhere(t, before);
       }},
      {"a crash in the middle of a retranscription, and a notes edit from another device",
       no_setup,
       Work::Resumed,
       [](SyncDuringWorkTest&) {
         return Waves{{{remote_meeting(now_ms(), "Reunião", "minha nota\n\nde lá", "Outros")}}, {}};
       },
       none,
       [&](SyncDuringWorkTest& t, const std::string&, std::size_t before) {
         kept_everywhere(t, before, "Reunião", "minha nota\n\nde lá");
         new_transcript_everywhere(t, before);
       }},
      {"a title from another device pulled just after the work ended",
       no_setup,
       Work::Retranscription,
       none,
       [](SyncDuringWorkTest& t) {
         return Waves{{{remote_meeting(t.work_began, "Renomeada", "minha nota", "Outros")}}};
       },
       [&](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         kept_everywhere(t, before, "Renomeada", "minha nota");
         new_transcript_everywhere(t, before);
       }},
      {"notes from another device pulled just after a summary's answer",
       no_setup,
       Work::Summary,
       none,
       [](SyncDuringWorkTest& t) {
         return Waves{{{remote_meeting(t.work_began, "Reunião", "minha nota\n\nligar para o cliente", "Outros")}}};
       },
       [&](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         EXPECT_EQ(session::load_record(kId).value().summary, "Decidimos o plano.");
         kept_everywhere(t, before, "Planejamento", "minha nota\n\nligar para o cliente");
         EXPECT_EQ(t.pushed_of(kId, before).back()["payload"]["record"]["summary"], "Decidimos o plano.");
       }},
      {"an update then a deletion from another device during a retranscription",
       no_setup,
       Work::Retranscription,
       [](SyncDuringWorkTest&) {
         return Waves{{{remote_meeting(now_ms(), "Renomeada", "minha nota", "Outros")}},
                      {{remote_deletion(now_ms() + 1)}}};
       },
       none,
       [](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         for (const auto& file : session::session_files(kId)) EXPECT_FALSE(fs::exists(file)) << file;
         EXPECT_TRUE(t.pushed_of(kId, before).empty());
         std::lock_guard lock(SYNC_STATE_LOCK);
         EXPECT_EQ(SyncState::load().meetings.count(kId), 0u);
       }},
      {"each device changing another field",
       no_setup,
       Work::None,
       [](SyncDuringWorkTest&) {
         return Waves{{{remote_meeting(now_ms(), "Renomeada", "minha nota", "Outros")}, [](SyncDuringWorkTest&) {
                         ASSERT_TRUE(paths::write_atomic(session::private_notes_path(kId), "minha nota daqui"));
                       }}};
       },
       none,
       [&](SyncDuringWorkTest& t, const std::string&, std::size_t before) {
         kept_everywhere(t, before, "Renomeada", "minha nota daqui");
       }},
      {"both devices renaming, the other one later",
       no_setup,
       Work::None,
       both_renamed(60'000),
       none,
       [](SyncDuringWorkTest& t, const std::string&, std::size_t before) {
         EXPECT_EQ(session::load_record(kId).value().title, "De lá");
         for (const auto& item : t.pushed_of(kId, before)) EXPECT_EQ(item["payload"]["record"]["title"], "De lá");
       }},
      {"both devices renaming, this one later",
       no_setup,
       Work::None,
       both_renamed(-60'000),
       none,
       [&](SyncDuringWorkTest& t, const std::string&, std::size_t before) {
         kept_everywhere(t, before, "Daqui", "minha nota");
       }},
      {"a push refused because the other device's notes edit reached the service first",
       no_setup,
       Work::None,
       [](SyncDuringWorkTest&) {
         return Waves{{{}, [](SyncDuringWorkTest& t) {
                         ASSERT_TRUE(session::update_title(kId, "Titulo A"));
                         // While the push travels, the other device's edit lands and wins.
                         ScriptedAnswer refuse;
                         testing::FakeService* service = t.feed.get();
                         refuse.on_request = [service](const testing::LoggedRequest&, ScriptedAnswer& answer) {
                           const long seq = service->add_feed_item(
                               remote_meeting(now_ms(), "Reunião", "minha nota\n\nde lá", "Outros").dump());
                           answer.body = Json{{"items", Json::array({{{"id", kId},
                                                                      {"kind", "meeting"},
                                                                      {"accepted", false},
                                                                      {"seq", seq}}})}}
                                             .dump();
                         };
                         t.feed->push("/v1/sync/push", refuse);
                       }}};
       },
       none,
       [&](SyncDuringWorkTest& t, const std::string&, std::size_t before) {
         kept_everywhere(t, before, "Titulo A", "minha nota\n\nde lá");
       }},
      {"the other device's renames built before this device's accepted retranscription reached it",
       no_setup,
       Work::Retranscription,
       none,
       [](SyncDuringWorkTest&) {
         // The first round pushes the new transcript; the three renames come
         // right after it, each with the transcript as it was before.
         Waves waves(1);
         Wave renames;
         for (int i = 1; i <= 3; ++i) {
           renames.items.push_back(
               remote_meeting(now_ms() + 300 * i, "Renomeada " + std::to_string(i), "minha nota", "Outros"));
         }
         waves.push_back(std::move(renames));
         return waves;
       },
       [&](SyncDuringWorkTest& t, const std::string& answer, std::size_t before) {
         EXPECT_EQ(answer, "");
         EXPECT_EQ(session::load_record(kId).value().title, "Renomeada 3");
         new_transcript_everywhere(t, before);
         EXPECT_EQ(t.pushed_of(kId, before).back()["payload"]["record"]["title"], "Renomeada 3");
       }},
      {"an unreadable folders.json with a folder list in the feed, and edits here",
       exchange_folder_a,
       Work::None,
       [](SyncDuringWorkTest&) {
         return Waves{{{folder_list_with_projeto_b()},
                       [](SyncDuringWorkTest&) {
                         const std::string whole = read_bytes(paths::folders_file());
                         ASSERT_TRUE(paths::write_atomic(paths::folders_file(), whole.substr(0, whole.size() / 2)));
                         ASSERT_TRUE(session::update_title(kId, "Daqui"));
                         ASSERT_TRUE(paths::write_atomic(session::private_notes_path(kId), "minha nota daqui"));
                       }},
                      {{other_meeting(now_ms(), "Outra de lá", "outra nota")}}};
       },
       none,
       [&](SyncDuringWorkTest& t, const std::string&, std::size_t before) {
         EXPECT_FALSE(folders::load().has_value());  // never overwritten
         EXPECT_TRUE(t.pushed_of("all", before).empty());
         kept_everywhere(t, before, "Daqui", "minha nota daqui");
         EXPECT_EQ(session::load_record(kOther).value().title, "Outra de lá");  // the feed went on
         const auto errors = t.account_errors();
         ASSERT_FALSE(errors.empty());
         EXPECT_EQ(errors.back().rfind("A sincronização não aplicou a lista de pastas: ", 0), 0u) << errors.back();
         std::lock_guard lock(SYNC_STATE_LOCK);
         const SyncState state = SyncState::load();
         ASSERT_NE(state.aside_item("folders", "all"), nullptr);  // applied again by every round
       }},
      {"both devices changing the notes, the other one later, then a rename here",
       no_setup,
       Work::None,
       [](SyncDuringWorkTest&) {
         return Waves{{{remote_meeting(now_ms() - 30'000, "Reunião", "minha nota\n\nde lá", "Outros")},
                       [](SyncDuringWorkTest&) {
                         notes_edited_here_a_minute_ago();
                         ASSERT_TRUE(session::update_title(kId, "Daqui"));
                       }}};
       },
       none,
       [&](SyncDuringWorkTest& t, const std::string&, std::size_t before) {
         kept_everywhere(t, before, "Daqui", "minha nota\n\nde lá");
       }},
      {"a crash between the merge's record write and its notes write, then the retry",
       no_setup,
       Work::None,
       [](SyncDuringWorkTest&) {
         return Waves{{{remote_meeting(now_ms() - 30'000, "Renomeada", kLongNotes, "Outros")},
                       [](SyncDuringWorkTest& t) {
                         notes_edited_here_a_minute_ago();
                         // The record goes through, the notes and sync.json do not.
                         testing::with_file_size_limit(2000, [&] { sync_round(t.sync); });
                         EXPECT_EQ(session::load_record(kId).value().title, "Renomeada");
                         EXPECT_EQ(read_bytes(session::private_notes_path(kId)), "minha nota daqui");
                       }}};
       },
       none,
       [&](SyncDuringWorkTest& t, const std::string&, std::size_t before) {
         EXPECT_EQ(session::load_record(kId).value().title, "Renomeada");
         EXPECT_EQ(read_bytes(session::private_notes_path(kId)), kLongNotes);
         for (const auto& item : t.pushed_of(kId, before)) {
           EXPECT_EQ(item["payload"]["record"]["title"], "Renomeada");
           EXPECT_EQ(item["payload"]["private_notes"], kLongNotes);
         }
       }},
      {"a sync.json with a change held by an older version", left_by_an_older_version("held"), Work::None, none, none,
       renamed_with_notes_from_there},
      {"a sync.json with a change deferred by an older version", left_by_an_older_version("deferred"), Work::None,
       none, none, renamed_with_notes_from_there},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    exchange_both();
    row.setup(*this);
    const std::size_t before = feed->pushed_items().size();
    const std::string answer = run_through(row.work, row.during, row.after);
    row.check(*this, answer, before);
    std::lock_guard lock(SYNC_STATE_LOCK);
    EXPECT_TRUE(SyncState::load().deletions.empty());
  }
}

// This device's own change comes back through the feed: its files stay
// exactly as they are, whatever the push made of them.
TEST_F(SyncDuringWorkTest, ThisDevicesOwnChangeComingBackLeavesItsFilesAlone) {
  struct Echo {
    const char* name;
    std::function<void()> edit;
    fs::path file;
    std::string bytes;
  };
  const Echo cases[] = {
      {"a plain-text transcript without a segment list",
       [] {
         fs::remove(session::segments_path(kId));
         ASSERT_TRUE(paths::write_atomic(session::transcript_text_path(kId), "[00:00:01] Você: só o texto"));
         ASSERT_TRUE(paths::write_atomic(session::summary_note_path(kId), "# nota"));
       },
       session::transcript_text_path(kId), "[00:00:01] Você: só o texto"},
      {"private notes in Latin-1 written by another program",
       [] { ASSERT_TRUE(paths::write_atomic(session::private_notes_path(kId), "reuni\xe3o com a diretoria")); },
       session::private_notes_path(kId), "reuni\xe3o com a diretoria"},
  };
  for (const Echo& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    c.edit();
    sync_round(sync);  // pushed, and back in the feed
    ASSERT_EQ(pushed_from(0).size(), 1u);
    for (int round = 0; round < 3; ++round) sync_round(sync);
    EXPECT_EQ(read_bytes(c.file), c.bytes);
    EXPECT_EQ(pushed_from(0).size(), 1u);  // nothing changed here: nothing goes out again
  }

  // Pulled back at an older version than the one exchanged, with the
  // meeting still at that version, the service's item is written.
  start_over();
  feed->add_feed_item(remote_meeting(kExchanged - 100'000, "Remota", "", "Outros").dump());
  sync_round(sync);
  EXPECT_EQ(session::load_record(kId)->title, "Remota");
}

// A segment list that is there but does not read is never sent as an empty
// list: the meeting waits, with a line, until its files read again.
TEST_F(SyncDuringWorkTest, ASegmentListThatDoesNotReadIsNeverPushedEmpty) {
  std::vector<std::string> logged;
  diag::set_sink([&](std::string_view line) { logged.emplace_back(line); });
  for (const char* bytes : {"[{\"start\":0,\"end\":1,\"speaker\":\"Você\"", "[{\"start\":0,\"end\":1}]"}) {
    SCOPED_TRACE(bytes);
    start_over();
    logged.clear();
    ASSERT_TRUE(paths::write_atomic(session::segments_path(kId), bytes));
    sync_round(sync);
    EXPECT_TRUE(pushed_from(0).empty());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("[sync] push: " + std::string(kId) + " fica para a próxima rodada: " + kId +
                                  ".json não é uma lista de segmentos: ",
                              0),
              0u)
        << logged[0];
    ASSERT_TRUE(transcribe::write_transcript(kId, {Segment{0, 1, "Você", "voce", "oi"}}));
    sync_round(sync);
    const auto sent = pushed_from(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["payload"]["segments"][0]["text"], "oi");
  }
  diag::set_sink(nullptr);
}

}  // namespace
}  // namespace sorvalen::sync
