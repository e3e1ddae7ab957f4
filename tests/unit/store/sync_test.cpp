#include "store/sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "base/diag.h"
#include "base/events.h"
#include "base/paths.h"
#include "base/tasks.h"
#include "fake_service/fake_service.h"
#include "store/recordings.h"
#include "store/session.h"
#include "store/session_lock.h"
#include "store/transcript.h"
#include "unit/store/store_fixture.h"
#include "support/blocking_call.h"
#include "support/full_disk.h"

namespace sorvalen::sync {
namespace {

namespace fs = std::filesystem;
using sorvalen::testing::FakeService;
using sorvalen::testing::file_bytes;
using sorvalen::testing::put_file;
using sorvalen::testing::put_record;
using sorvalen::testing::ScriptedAnswer;

constexpr const char* kId = "20260314-093005-123";
constexpr const char* kOther = "20260315-101500-000";

void set_mtime_ms(const fs::path& path, std::int64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void set_meeting_mtime(std::string_view id, std::int64_t ms) {
  for (const auto& f : version_files(id))
    if (fs::exists(f)) set_mtime_ms(f, ms);
}

using sorvalen::testing::with_full_disk;

// A push answer accepting every item of the push body.
std::string every_item_accepted(const std::string& push_body) {
  const nlohmann::json body = nlohmann::json::parse(push_body);
  nlohmann::json results = nlohmann::json::array();
  for (const auto& item : body["items"])
    results.push_back({{"id", item["id"]}, {"kind", item["kind"]}, {"accepted", true}});
  return nlohmann::json{{"items", results}}.dump();
}

SyncState load_state() {
  std::lock_guard lock(SYNC_STATE_LOCK);
  return SyncState::load();
}
void save_state(const SyncState& state) {
  std::lock_guard lock(SYNC_STATE_LOCK);
  ASSERT_TRUE(state.save());
}

std::string meeting_item(std::string_view id, std::int64_t updated_at, std::string_view state = "done",
                         std::string_view extra = R"(,"note_md":"# Resumo","segments":[{"start":0,"end":1,"speaker":"Você","channel":"voce","text":"oi"}])") {
  return R"({"kind":"meeting","id":")" + std::string(id) + R"(","updated_at":)" + std::to_string(updated_at) +
         R"(,"deleted":false,"payload":{"record":{"id":")" + std::string(id) +
         R"(","title":"Remota","state":")" + std::string(state) + R"(","started_at":1773480605.5})" +
         std::string(extra) + "}}";
}

// A signed-in configuration, the fake service as the service, captured
// events and diagnostics.
class SyncTest : public sorvalen::testing::HomeTest {
 protected:
  SyncTest() {
    ::setenv("SORVALEN_SERVICE_URL", service.url().c_str(), 1);
    base::http::set_client(nullptr);
    config = std::make_shared<config::Config>(
        json::Value{{"account", {{"token", "tok"}, {"email", "ana@example.com"}}}});
    context.config = config.get();
    context.busy = [this](std::string_view id) { return busy.count(std::string(id)) != 0; };
    events::set_emitter([this](std::string_view name, const nlohmann::json& payload, events::Target) {
      emitted.push_back(std::string(name) + (payload.is_null() ? "" : " " + payload.dump()));
    });
    diag::set_sink([this](std::string_view line) { logged.emplace_back(line); });
    EXPECT_TRUE(paths::create_dirs(paths::notes_dir()));
  }
  ~SyncTest() override {
    events::set_emitter(nullptr);
    diag::set_sink(nullptr);
    ::unsetenv("SORVALEN_SERVICE_URL");
  }
  void pull_answer(std::string items, std::string next = "0", bool more = false) {
    service.push("/v1/sync/pull", ScriptedAnswer::json(R"({"items":[)" + items + R"(],"next":)" + next +
                                                       R"(,"more":)" + (more ? "true" : "false") + "}"));
  }
  std::vector<sorvalen::testing::LoggedRequest> requests_to(const std::string& path) {
    std::vector<sorvalen::testing::LoggedRequest> out;
    for (auto& r : service.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // The items of every push request, in order.
  std::vector<nlohmann::json> pushed() {
    std::vector<nlohmann::json> out;
    for (auto& r : requests_to("/v1/sync/push")) {
      const nlohmann::json body = nlohmann::json::parse(r.body);
      for (const auto& item : body["items"]) out.push_back(item);
    }
    return out;
  }
  // Pushes without a scripted answer: every item accepted.
  void accept_every_push() {
    ScriptedAnswer accept;
    accept.on_request = [](const sorvalen::testing::LoggedRequest& request, ScriptedAnswer& answer) {
      answer.body = request.path == "/v1/sync/push" ? every_item_accepted(request.body) : R"({"items":[]})";
    };
    service.set_default(accept);
  }
  void bind(std::string email = "ana@example.com") {
    SyncState s = load_state();
    s.account = email;
    save_state(s);
  }

  FakeService service;
  std::shared_ptr<config::Config> config;
  Context context;
  // Meetings recorded or transcribed here.
  std::set<std::string> busy;
  std::vector<std::string> emitted;
  std::vector<std::string> logged;
};

TEST_F(SyncTest, StateFileFixtures) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> cursor;  // nothing: the file is invalid
  } cases[] = {
      {"{}", 0},
      {R"({"cursor":42})", 42},
      {R"({"cursor":1.5})", std::nullopt},
      {R"({"cursor":9223372036854775808})", std::nullopt},
      {R"({"cursor":9223372036854775807,"other":1})", 9223372036854775807},
      {R"({"folders_base":null,"cursor":3})", 3},
      {R"({"folders_base":[{"id":"fld-1","title":"A"}]})", std::nullopt},  // created_at required
      {R"({"meetings":{"a":1.5}})", std::nullopt},
      {R"({"cursor":1} x)", std::nullopt},
      {"{\"cursor\":1} \t\r\n", 1},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = SyncState::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.cursor.has_value()) << c.text;
    if (parsed && c.cursor) {
      EXPECT_EQ(parsed->cursor, *c.cursor) << c.text;
    }
  }
  EXPECT_FALSE(SyncState::parse(R"({"folders_base":null})")->folders_base.has_value());
  EXPECT_TRUE(SyncState::parse(R"({"folders_base":[]})")->folders_base.has_value());

  // A base is six parts; the marks of older versions become `unmerged`.
  for (const char* bad : {R"({"bases":{"a":"1.2.3.4.5"}})", R"({"bases":{"a":"1.2..4.5.6"}})",
                          R"({"bases":{"a":"1.2.3.4.5.6.7"}})", R"({"bases":{"a":7}})",
                          R"({"unmerged":{"a":{"since":1.5}}})"}) {
    EXPECT_FALSE(SyncState::parse(bad).has_value()) << bad;
  }
  const std::string before_work =
      R"({"id":")" + std::string(kId) + R"(","title":"Antes","state":"done","started_at":1773480605.5})";
  auto old = SyncState::parse(R"({"meetings":{")" + std::string(kOther) + R"(":700},"held":{")" + std::string(kId) +
                              R"(":500},"held_records":{")" + std::string(kId) + R"(":)" + before_work +
                              R"(},"deferred":{")" + std::string(kOther) + R"(":900}})");
  ASSERT_TRUE(old) << old.error().full();
  ASSERT_EQ(old->unmerged.size(), 2u);
  EXPECT_EQ(old->unmerged.at(kId).since, 500);
  EXPECT_EQ(old->unmerged.at(kId).record.value().title, "Antes");
  EXPECT_EQ(old->unmerged.at(kOther), (Unmerged{700, std::nullopt}));
  // Written back under their new key, and read again the same.
  const std::string again = old->serialize();
  EXPECT_EQ(again.find("\"held"), std::string::npos) << again;
  EXPECT_EQ(again.find("\"deferred"), std::string::npos) << again;
  EXPECT_EQ(SyncState::parse(again).value(), *old);
  SyncState with_base;
  with_base.bases[kId] = {"a", "b", "c", "d", "e", "-"};
  with_base.deletions[kOther] = 9;
  with_base.previous[kId] = {"-", "-", "-", "g", "-", "-"};
  with_base.put_aside(json::Value::parse(R"({"kind":"folders","id":"all","updated_at":1,"payload":[]})"));
  with_base.put_aside(json::Value::parse(R"({"kind":"meeting","id":"x","updated_at":1})"));
  with_base.put_aside(json::Value::parse(R"({"kind":"folders","id":"all","updated_at":2,"payload":[]})"));
  ASSERT_EQ(with_base.aside.size(), 2u);  // one per kind and id, the latest
  EXPECT_EQ((*with_base.aside_item("folders", "all"))["updated_at"], 2);
  EXPECT_NE(with_base.serialize().find("\"" + std::string(kId) + "\": \"a.b.c.d.e.-\""), std::string::npos);
  EXPECT_EQ(SyncState::parse(with_base.serialize()).value(), with_base);
  EXPECT_FALSE(SyncState::parse(R"({"aside":[1]})").has_value());

  // Byte for byte back.
  const std::string file =
      "{\n  \"account\": \"ana@example.com\",\n  \"cursor\": 120,\n  \"meetings\": {\n    \"" + std::string(kId) +
      "\": 1773480605500\n  },\n  \"folders_version\": 5000,\n  \"folders_base\": [\n    {\n      \"id\": "
      "\"fld-20260314-093005-123\",\n      \"title\": \"Clientes\",\n      \"description\": \"\",\n      "
      "\"created_at\": 1773480605.5,\n      \"session_ids\": [\n        \"" + std::string(kId) +
      "\"\n      ]\n    }\n  ],\n  \"folders_remote_at\": 7000,\n  \"tombstones\": {}\n}";
  auto parsed = SyncState::parse(file);
  ASSERT_TRUE(parsed) << parsed.error().full();
  EXPECT_EQ(parsed->serialize(), file);
  EXPECT_EQ(SyncState{}.serialize(),
            "{\n  \"cursor\": 0,\n  \"meetings\": {},\n  \"folders_version\": 0,\n  \"folders_base\": null,\n  "
            "\"folders_remote_at\": 0,\n  \"tombstones\": {}\n}");
}

TEST_F(SyncTest, InvalidStateFileIsReportedAndKeptAside) {
  put_file(paths::sync_state_file(), R"({"cursor":1.5,"tombstones":{"x":1}})");
  EXPECT_EQ(load_state(), SyncState{});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[sync] sync.json inválido (", 0), 0u) << logged[0];
  int aside = 0;
  for (const auto& e : fs::directory_iterator(home.data())) {
    if (e.path().filename().string().rfind("sync.json.invalid-", 0) == 0) {
      ++aside;
      EXPECT_EQ(file_bytes(e.path()), R"({"cursor":1.5,"tombstones":{"x":1}})");
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_FALSE(fs::exists(paths::sync_state_file()));
  // A missing file is simply the default, without a word.
  EXPECT_EQ(load_state(), SyncState{});
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(SyncTest, LocalVersionCountsTheFiveDataFilesOnly) {
  EXPECT_EQ(local_version(kId), 0);
  put_record(kId);
  put_file(session::transcript_text_path(kId), "x");
  put_file(paths::recordings_dir() / (std::string(kId) + "_voce.wav"), "x");
  set_mtime_ms(session::record_path(kId), 1'000'123);
  set_mtime_ms(session::transcript_text_path(kId), 9'000'000);
  set_mtime_ms(paths::recordings_dir() / (std::string(kId) + "_voce.wav"), 9'000'000);
  EXPECT_EQ(local_version(kId), 1'000'123);
  for (const auto& path : {session::summary_note_path(kId), session::private_notes_path(kId),
                           session::segments_path(kId), session::participants_path(kId)}) {
    put_file(path, "x");
    set_mtime_ms(path, 2'000'000);
    EXPECT_EQ(local_version(kId), 2'000'000) << path;
    set_mtime_ms(path, 1'000);
  }
  EXPECT_EQ(file_mtime_ms(home.data() / "missing"), std::nullopt);
  EXPECT_EQ(local_version("../etc"), 0);
}

TEST_F(SyncTest, TombstonesAndTheTrigger) {
  sorvalen::testing::FixedClock first(std::chrono::system_clock::time_point(std::chrono::milliseconds(5000)));
  base::set_clock(std::shared_ptr<const base::Clock>(&first, [](const base::Clock*) {}));
  SyncState s;
  s.meetings[kId] = 10;
  save_state(s);
  ASSERT_TRUE(record_tombstone(kId));
  sorvalen::testing::FixedClock second(std::chrono::system_clock::time_point(std::chrono::milliseconds(7000)));
  base::set_clock(std::shared_ptr<const base::Clock>(&second, [](const base::Clock*) {}));
  ASSERT_TRUE(record_tombstone(kId));
  base::set_clock(nullptr);
  EXPECT_EQ(load_state().tombstones, (std::map<std::string, std::int64_t>{{kId, 7000}}));
  EXPECT_TRUE(load_state().meetings.empty());

  // The signal holds one wake-up.
  signal_trigger();  // may come before it exists: nothing happens
  create_trigger();
  for (int i = 0; i < 3; ++i) signal_trigger();
  EXPECT_TRUE(trigger_for_loop()->wait_for(std::chrono::seconds(0)));
  EXPECT_FALSE(trigger_for_loop()->wait_for(std::chrono::seconds(0)));
}

TEST_F(SyncTest, TombstoneThatCannotBeSavedFailsTheDeletion) {
  Status recorded;
  with_full_disk([&] { recorded = record_tombstone(kId); });
  EXPECT_FALSE(recorded);
}

TEST_F(SyncTest, SignedOutMakesNoRequest) {
  config::Config signed_out;
  Context c;
  c.config = &signed_out;
  sync_round(c);
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_FALSE(fs::exists(paths::sync_state_file()));
  EXPECT_TRUE(logged.empty());
}

TEST_F(SyncTest, PullAppliesAMeetingAndTheRoundPushesNothingBack) {
  pull_answer(meeting_item(kId, 1000, "done",
                           R"(,"note_md":"# Resumo","private_notes":"p","segments":[{"start":3725,"end":3726,"speaker":"Você","channel":"voce","text":"oi"}],"participants":{"roster":["Ana"],"speaking":[]})"),
              "1");
  sync_round(context);
  auto requests = requests_to("/v1/sync/pull");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "since=0&limit=500");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  auto record = session::load_record(kId);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title, "Remota");
  EXPECT_EQ(file_bytes(session::summary_note_path(kId)), "# Resumo");
  EXPECT_EQ(file_bytes(session::private_notes_path(kId)), "p");
  EXPECT_EQ(file_bytes(session::transcript_text_path(kId)), "[01:02:05] Você: oi");
  EXPECT_EQ(session::read_participants(kId)->roster, std::vector<std::string>{"Ana"});
  const SyncState state = load_state();
  EXPECT_EQ(state.account, "ana@example.com");
  EXPECT_EQ(state.cursor, 1);
  EXPECT_EQ(state.meetings.at(kId), local_version(kId));
  EXPECT_EQ(emitted, std::vector<std::string>{"session:changed \"" + std::string(kId) + "\""});
  EXPECT_TRUE(requests_to("/v1/sync/push").empty());  // nothing changed here since

  // An update without participants and segments: the file goes, the transcript empties.
  set_meeting_mtime(kId, 1000);
  { SyncState s = load_state(); s.meetings[kId] = 1000; save_state(s); }
  pull_answer(meeting_item(kId, 2000, "done", ""), "2");
  sync_round(context);
  EXPECT_FALSE(fs::exists(session::participants_path(kId)));
  EXPECT_EQ(file_bytes(session::segments_path(kId)), "[]");
  EXPECT_EQ(file_bytes(session::summary_note_path(kId)), "# Resumo");  // not text in the item: left alone
}

TEST_F(SyncTest, LocalEditRule) {
  struct Case {
    std::int64_t local, exchanged, pulled;
    bool overwritten;
  } cases[] = {
      {1000, 500, 900, false},
      {1000, 500, 1000, false},
      {1000, 500, 1100, true},
      {1000, 1000, 1, true},
      {1000, 0, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.local) + " " + std::to_string(c.exchanged) + " " + std::to_string(c.pulled));
    put_record(kId);
    set_meeting_mtime(kId, c.local);
    SyncState s;
    s.account = "ana@example.com";
    if (c.exchanged) s.meetings[kId] = c.exchanged;
    save_state(s);
    pull_answer(meeting_item(kId, c.pulled));
    sync_round(context);
    EXPECT_EQ(session::load_record(kId)->title, c.overwritten ? "Remota" : "Reunião");
  }
}

TEST_F(SyncTest, PulledBadRecordsAreSkipped) {
  bind();
  // a record in a state that is not final, a record of another id, no record
  pull_answer(meeting_item("20260302-090000-000", 5, "recording") + "," +
                  R"({"kind":"meeting","id":"20260302-090001-000","updated_at":5,"deleted":false,"payload":{"record":{"id":"20260302-090009-000","title":"x","state":"done","started_at":1}}})" +
                  R"(,{"kind":"meeting","id":"20260302-090002-000","updated_at":5,"deleted":false,"payload":{"note_md":"x"}})",
              "3");
  sync_round(context);
  for (const char* id : {"20260302-090000-000", "20260302-090001-000", "20260302-090002-000", "20260302-090009-000"})
    EXPECT_FALSE(fs::exists(session::record_path(id))) << id;
  EXPECT_EQ(load_state().cursor, 3);  // skipped items are not failures
  EXPECT_TRUE(emitted.empty());
}

// A change pulled for a meeting that is being recorded or transcribed here
// lands at once, but for the work's own fields (state, progress, error,
// times), and the page goes on past it. A deletion waits in the state until
// the work ends, and the meeting is never pushed meanwhile; an update goes
// out with what the work made once it is over.
TEST_F(SyncTest, AChangeForABusyMeetingLandsAtOnceAndADeletionWaitsForTheWork) {
  accept_every_push();
  for (const bool deletion : {false, true}) {
    SCOPED_TRACE(deletion ? "deletion" : "update");
    for (const char* id : {kId, kOther}) session::delete_session(id);
    SyncState fresh;
    fresh.account = "ana@example.com";
    fresh.meetings[kId] = 1000;
    fresh.cursor = 0;
    save_state(fresh);
    emitted.clear();
    put_record(kId, "processing");
    set_meeting_mtime(kId, 1000);
    busy = {kId};
    const std::size_t pushes_before = pushed().size();
    const std::string change =
        deletion ? R"({"kind":"meeting","id":")" + std::string(kId) + R"(","updated_at":2000,"deleted":true})"
                 : meeting_item(kId, 2000, "done",
                                R"(,"private_notes":"da outra","segments":[{"start":0,"end":1,"speaker":"Você","channel":"voce","text":"oi"}])");
    pull_answer(change + "," + meeting_item(kOther, 2000), "2");
    sync_round(context);
    EXPECT_TRUE(fs::exists(session::record_path(kOther)));  // the page went on
    EXPECT_EQ(load_state().cursor, 2);
    const auto during = session::load_record(kId);
    ASSERT_TRUE(during);
    EXPECT_EQ(during->state, session::SessionState::Processing);  // the work's own
    if (deletion) {
      EXPECT_EQ(load_state().deletions, (std::map<std::string, std::int64_t>{{kId, 2000}}));
      EXPECT_EQ(during->title, "Reunião");
    } else {
      EXPECT_EQ(during->title, "Remota");
      EXPECT_EQ(file_bytes(session::private_notes_path(kId)), "da outra");
    }

    // The work ends: its transcript and its outcome are saved into the record as it is now.
    {
      auto record = session::load_record(kId).value();
      record.state = session::SessionState::Done;
      ASSERT_TRUE(session::save_record(record));
    }
    ASSERT_TRUE(transcribe::write_transcript(kId, {session::Segment{0, 1, "Você", "voce", "novo"}}));
    busy.clear();
    pull_answer("", "2");
    sync_round(context);
    std::vector<nlohmann::json> sent;
    const auto items = pushed();
    for (std::size_t i = pushes_before; i < items.size(); ++i) {
      if (items[i]["id"] == kId) sent.push_back(items[i]);
    }
    if (deletion) {
      EXPECT_FALSE(fs::exists(session::record_path(kId)));
      EXPECT_FALSE(fs::exists(session::segments_path(kId)));
      EXPECT_TRUE(load_state().deletions.empty());
      EXPECT_EQ(load_state().meetings.count(kId), 0u);
      EXPECT_NE(std::find(emitted.begin(), emitted.end(), "session:changed \"" + std::string(kId) + "\""), emitted.end());
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["payload"]["record"]["title"], "Remota");
      EXPECT_EQ(sent[0]["payload"]["record"]["state"], "done");
      EXPECT_EQ(sent[0]["payload"]["private_notes"], "da outra");
      EXPECT_EQ(sent[0]["payload"]["segments"][0]["text"], "novo");
    }
  }
}

// Only the recording manager's bookkeeping holds a change back: a record left
// `recording` or `processing` with nothing running here (a save that failed)
// takes a newer pulled change like any other meeting, and the page goes on.
TEST_F(SyncTest, ARecordLeftUnfinishedWithNothingRunningHoldsNothing) {
  for (const char* state : {"recording", "processing"}) {
    SCOPED_TRACE(state);
    for (const char* id : {kId, kOther}) session::delete_session(id);
    SyncState fresh;
    fresh.account = "ana@example.com";
    fresh.meetings[kId] = 1000;
    save_state(fresh);
    put_record(kId, state);
    set_meeting_mtime(kId, 1000);
    pull_answer(meeting_item(kId, 2000) + "," + meeting_item(kOther, 2000), "2");
    sync_round(context);
    const auto record = session::load_record(kId).value();
    EXPECT_EQ(record.title, "Remota");
    EXPECT_EQ(record.state, session::SessionState::Done);
    EXPECT_TRUE(fs::exists(session::record_path(kOther)));
    EXPECT_EQ(load_state().cursor, 2);
  }
}

// Against the service's feed, with positions one per change and ten apart:
// 600 changes (two pages; every 60th a meeting, the last one among them)
// arrive in one round, the cursor ends at the last position, and the next
// round finds nothing new and rewrites nothing.
TEST_F(SyncTest, TheWholeFeedArrivesWhateverItsPositions) {
  constexpr int kChanges = 600;
  constexpr int kEvery = 60;
  const auto meeting_id = [](int i) { return "20260101-1000" + std::to_string(10 + i / kEvery) + "-000"; };
  for (const long step : {1L, 10L}) {
    SCOPED_TRACE(step);
    FakeService feed;
    ::setenv("SORVALEN_SERVICE_URL", feed.url().c_str(), 1);
    feed.serve_account_and_sync(R"("ana@example.com")");
    feed.accept_token("tok");
    feed.set_feed_step(step);
    SyncState fresh;
    fresh.account = "ana@example.com";
    save_state(fresh);
    std::vector<std::string> meetings;
    for (int i = 0; i < kChanges; ++i) {
      if (i % kEvery != kEvery - 1) {
        feed.add_feed_item(R"({"kind":"other"})");
        continue;
      }
      meetings.push_back(meeting_id(i));
      session::delete_session(meetings.back());
      feed.add_feed_item(meeting_item(meetings.back(), 1000 + i, "done", ""));
    }
    emitted.clear();

    sync_round(context);
    EXPECT_EQ(load_state().cursor, kChanges * step);
    std::vector<std::string> expected;
    for (const auto& id : meetings) {
      EXPECT_TRUE(fs::exists(session::record_path(id))) << id;
      expected.push_back("session:changed \"" + id + "\"");
    }
    EXPECT_EQ(emitted, expected);
    std::size_t pulls = 0;
    for (const auto& r : feed.requests()) pulls += r.path == "/v1/sync/pull";
    EXPECT_EQ(pulls, 2u);

    emitted.clear();
    sync_round(context);
    EXPECT_EQ(load_state().cursor, kChanges * step);
    EXPECT_TRUE(emitted.empty());
    EXPECT_TRUE(feed.pushed_items().empty());
  }
}

// A meeting deleted here stays deleted, here and on the service, when an
// update made elsewhere before the deletion is pulled afterwards; only a
// newer update brings it back.
TEST_F(SyncTest, APulledUpdateNeverBeatsANewerDeletionHere) {
  struct Case {
    std::int64_t pulled;
    bool back;
  } cases[] = {{4000, false}, {5000, false}, {5001, true}};
  sorvalen::testing::FixedClock at_5000(std::chrono::system_clock::time_point(std::chrono::milliseconds(5000)));
  accept_every_push();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pulled);
    SyncState fresh;
    fresh.account = "ana@example.com";
    save_state(fresh);
    put_record(kId);
    set_meeting_mtime(kId, 1000);
    { SyncState s = load_state(); s.meetings[kId] = 1000; save_state(s); }
    base::set_clock(std::shared_ptr<const base::Clock>(&at_5000, [](const base::Clock*) {}));
    ASSERT_TRUE(record_tombstone(kId));
    base::set_clock(nullptr);
    session::delete_session(kId);
    const std::size_t pushes_before = pushed().size();

    pull_answer(meeting_item(kId, c.pulled), "1");
    sync_round(context);
    EXPECT_EQ(fs::exists(session::record_path(kId)), c.back);
    // The next round sends nothing that brings it back.
    pull_answer("", "0");
    sync_round(context);
    EXPECT_EQ(fs::exists(session::record_path(kId)), c.back);
    const auto items = pushed();
    for (std::size_t i = pushes_before; i < items.size(); ++i) {
      EXPECT_EQ(items[i]["id"], kId);
      EXPECT_EQ(items[i]["deleted"], true) << items[i].dump();
      EXPECT_EQ(items[i]["updated_at"], 5000);
    }
    EXPECT_EQ(items.size() - pushes_before, c.back ? 0u : 1u);
    EXPECT_TRUE(load_state().tombstones.empty());
  }
}

TEST_F(SyncTest, HostileIdsFromTheServiceTouchNoFile) {
  bind();
  put_file(home.path() / "victim.json", "keep");
  put_file(paths::data_dir() / "config.yaml", "keep");
  for (std::string id : {"../../victim", "..", ".", "", "a/b", "../config", "x\\y", "20260314-093005-123/..",
                         "20260314-093005-1234", "/etc/passwd"}) {
    const std::string quoted = nlohmann::json(id).dump();
    pull_answer(R"({"kind":"meeting","id":)" + quoted + R"(,"updated_at":5,"deleted":true},)" +
                R"({"kind":"meeting","id":)" + quoted +
                R"(,"updated_at":5,"deleted":false,"payload":{"record":{"id":)" + quoted +
                R"(,"title":"x","state":"done","started_at":1},"note_md":"pwned"}})",
                "1");
    sync_round(context);
  }
  EXPECT_EQ(file_bytes(home.path() / "victim.json"), "keep");
  EXPECT_EQ(file_bytes(paths::data_dir() / "config.yaml"), "keep");
  EXPECT_TRUE(fs::is_empty(paths::notes_dir()));
  EXPECT_TRUE(load_state().meetings.empty());
}

TEST_F(SyncTest, CursorRules) {
  bind();
  { SyncState s = load_state(); s.cursor = 3; save_state(s); }
  // more with next 7 on an empty page: stored, and the next page asks since 7.
  pull_answer("", "7", true);
  pull_answer("", "7", false);
  sync_round(context);
  auto pulls = requests_to("/v1/sync/pull");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[1].query, "since=7&limit=500");
  EXPECT_EQ(load_state().cursor, 7);

  // next 2 below the cursor leaves it; `more` without progress ends the pull with a line.
  pull_answer("", "2", true);
  sync_round(context);
  EXPECT_EQ(requests_to("/v1/sync/pull").size(), 3u);
  EXPECT_EQ(load_state().cursor, 7);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "[sync] pull: o serviço indicou mais páginas sem avançar o cursor (7)");

  // A refused push: seq 120 lowers a higher cursor to 119; without seq to 0.
  put_record(kId);
  put_record(kOther);
  { SyncState s = load_state(); s.cursor = 500; save_state(s); }
  pull_answer("", "500");
  service.push("/v1/sync/push", ScriptedAnswer::json(
      R"({"items":[{"id":")" + std::string(kOther) + R"(","kind":"meeting","accepted":false,"seq":120},{"id":")" +
      std::string(kId) + R"(","kind":"meeting","accepted":true}]})"));
  sync_round(context);
  EXPECT_EQ(load_state().cursor, 119);
  EXPECT_EQ(load_state().meetings.at(kOther), local_version(kOther));  // refused: the service's version comes back
  set_meeting_mtime(kId, 9'000'000'000'000);
  pull_answer("", "119");
  service.push("/v1/sync/push", ScriptedAnswer::json(R"({"items":[{"id":")" + std::string(kId) +
                                                     R"(","kind":"meeting","accepted":false}]})"));
  sync_round(context);
  EXPECT_EQ(load_state().cursor, 0);
}

// An item that cannot be applied here is set aside and the page goes on: the
// cursor moves, the other meetings' changes land and go out, the user is
// told, and every later round applies the item again until it goes through.
TEST_F(SyncTest, AnItemThatCannotBeAppliedIsSetAsideAndThePageGoesOn) {
  bind();
  accept_every_push();
  constexpr const char* kThird = "20260316-101500-000";
  constexpr const char* kEdited = "20260301-080000-000";
  put_record(kEdited);  // edited here, never exchanged: goes out
  // A folder where the record file should go: the write fails.
  ASSERT_TRUE(paths::create_dirs(session::record_path(kOther)));
  ASSERT_TRUE(paths::write_atomic(session::record_path(kOther) / "x", "x"));
  pull_answer(meeting_item(kId, 10) + "," + meeting_item(kOther, 9'999'999'999'999) + "," + meeting_item(kThird, 12),
              "3");
  sync_round(context);
  SyncState state = load_state();
  EXPECT_EQ(state.cursor, 3);
  EXPECT_TRUE(fs::exists(session::segments_path(kId)));
  EXPECT_TRUE(fs::exists(session::record_path(kThird)));
  ASSERT_NE(state.aside_item("meeting", kOther), nullptr);
  EXPECT_EQ((*state.aside_item("meeting", kOther))["updated_at"], 9'999'999'999'999);
  EXPECT_EQ(state.meetings.count(kOther), 0u);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].rfind("[sync] pull: meeting " + std::string(kOther) +
                                " não aplicado, fica de lado até a próxima rodada: " + kOther + ".json: ",
                            0),
            0u)
      << logged[0];
  const std::vector<std::string> events = {
      "session:changed \"" + std::string(kId) + "\"", "session:changed \"" + std::string(kThird) + "\"",
      "account:error \"A sincronização não aplicou a reunião " + std::string(kOther) + ": " + kOther + ".json: "};
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0], events[0]);
  EXPECT_EQ(emitted[1], events[1]);
  EXPECT_EQ(emitted[2].rfind(events[2], 0), 0u) << emitted[2];
  auto items = pushed();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], kEdited);

  // Still in the way: applied again, and set aside again.
  emitted.clear();
  pull_answer("", "3");
  sync_round(context);
  EXPECT_NE(load_state().aside_item("meeting", kOther), nullptr);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].rfind("account:error ", 0), 0u);

  // Out of the way: the next round applies it, and nothing is left aside.
  fs::remove_all(session::record_path(kOther));
  emitted.clear();
  pull_answer("", "3");
  sync_round(context);
  state = load_state();
  EXPECT_TRUE(state.aside.empty());
  EXPECT_EQ(session::load_record(kOther).value().title, "Remota");
  EXPECT_EQ(state.meetings.at(kOther), local_version(kOther));
  EXPECT_EQ(emitted, std::vector<std::string>{"session:changed \"" + std::string(kOther) + "\""});
  EXPECT_EQ(pushed().size(), 1u);  // merged as pulled: nothing to send
}

// A newer change of a meeting whose older one is set aside takes its place.
TEST_F(SyncTest, ANewerChangeTakesThePlaceOfTheOneSetAside) {
  bind();
  ASSERT_TRUE(paths::create_dirs(session::record_path(kOther)));
  pull_answer(meeting_item(kOther, 10), "1");
  sync_round(context);
  pull_answer(meeting_item(kOther, 20, "done", R"(,"private_notes":"mais nova")"), "2");
  sync_round(context);
  const SyncState state = load_state();
  ASSERT_EQ(state.aside.size(), 1u);
  EXPECT_EQ((*state.aside_item("meeting", kOther))["updated_at"], 20);
  fs::remove_all(session::record_path(kOther));
  pull_answer("", "2");
  sync_round(context);
  EXPECT_TRUE(load_state().aside.empty());
  EXPECT_EQ(file_bytes(session::private_notes_path(kOther)), "mais nova");
}

// A page's items are saved with its cursor, once; what another user saves
// in the middle of the page (a tombstone) is kept with them.
TEST_F(SyncTest, APageIsSavedOnceWithWhatOthersSavedMeanwhile) {
  bind();
  put_record(kId);
  constexpr const char* kThird = "20260316-101500-000";
  int saves = 0;
  context.busy = [&](std::string_view id) {
    if (id == kThird) {
      // Between two items of the page: sync.json as it stands now, then a deletion here.
      const SyncState on_disk = SyncState::parse(file_bytes(paths::sync_state_file())).value();
      EXPECT_EQ(on_disk.cursor, 0);
      EXPECT_EQ(on_disk.meetings.count(kOther), 0u);
      EXPECT_TRUE(record_tombstone(kId));
      ++saves;
    }
    return false;
  };
  pull_answer(meeting_item(kOther, 10) + "," + meeting_item(kThird, 11), "2");
  service.push("/v1/sync/push", ScriptedAnswer::json(R"({"items":[]})"));
  sync_round(context);
  EXPECT_EQ(saves, 1);
  const SyncState state = load_state();
  EXPECT_EQ(state.cursor, 2);
  EXPECT_EQ(state.meetings.at(kOther), local_version(kOther));
  EXPECT_EQ(state.meetings.at(kThird), local_version(kThird));
  EXPECT_EQ(state.tombstones.count(kId), 1u);
}

TEST_F(SyncTest, EditAfterThePulledWritesStillGoesOut) {
  bind();
  put_record(kId);
  put_file(session::private_notes_path(kId), "minha nota");
  set_meeting_mtime(kId, 1000);
  { SyncState s = load_state(); s.meetings[kId] = 1000; save_state(s); }
  // The note is edited between the item's writes and the bookkeeping (the
  // item does not carry it): its time is later than the files the item wrote.
  set_mtime_ms(session::private_notes_path(kId), 9'000'000'000'000);
  pull_answer(meeting_item(kId, 9'500'000'000'000), "1");
  service.push("/v1/sync/push", ScriptedAnswer::json(R"({"items":[]})"));
  sync_round(context);
  EXPECT_EQ(session::load_record(kId)->title, "Remota");
  EXPECT_LT(load_state().meetings.at(kId), 9'000'000'000'000);
  auto items = pushed();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["payload"]["private_notes"], "minha nota");
  EXPECT_EQ(items[0]["updated_at"], 9'000'000'000'000);
}

TEST_F(SyncTest, PushBuildsItemsAndMatchesResultsByKindAndId) {
  bind();
  put_record(kId);
  put_file(session::summary_note_path(kId), "# nota");  // no segment list: it goes out empty
  put_record(kOther, "error");  // only done meetings go out
  put_record("20260316-101500-000", "done");
  { SyncState s = load_state(); s.tombstones["20260101-000000-000"] = 42; save_state(s); }
  pull_answer("", "0");
  // Results out of order: the one at position 2 names another item and is ignored.
  service.push("/v1/sync/push", ScriptedAnswer::json(
      R"({"items":[{"id":"20260101-000000-000","kind":"meeting","accepted":true},{"id":"20260316-101500-000","kind":"meeting","accepted":true},{"id":"20260316-101500-000","kind":"meeting","accepted":true}]})"));
  sync_round(context);
  auto items = pushed();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].dump(), R"({"deleted":true,"id":"20260101-000000-000","kind":"meeting","payload":null,"updated_at":42})");
  EXPECT_EQ(items[1]["id"], "20260316-101500-000");  // newest first
  EXPECT_EQ(items[2]["id"], kId);
  EXPECT_EQ(items[2]["payload"]["note_md"], "# nota");
  EXPECT_EQ(items[2]["payload"]["private_notes"], "");
  EXPECT_EQ(items[2]["payload"]["segments"], nlohmann::json::array());
  EXPECT_EQ(items[2]["payload"]["participants"], nullptr);
  EXPECT_EQ(items[2]["payload"]["record"]["title"], "Reunião");
  const SyncState state = load_state();
  EXPECT_TRUE(state.tombstones.empty());
  EXPECT_EQ(state.meetings.count("20260316-101500-000"), 1u);
  EXPECT_EQ(state.meetings.count(kId), 0u);  // its result named another meeting
}

TEST_F(SyncTest, UnreadableFileKeepsTheMeetingBackAndDeletedMeetingsAreNotRecreated) {
  bind();
  put_record(kId);
  ASSERT_TRUE(paths::create_dirs(session::summary_note_path(kId)));  // a folder in the way: a read error
  put_record(kOther);
  { SyncState s = load_state(); s.tombstones[kOther] = 77; save_state(s); }  // deleted, files not yet removed
  pull_answer("", "0");
  service.push("/v1/sync/push", ScriptedAnswer::json(R"({"items":[]})"));
  sync_round(context);
  auto items = pushed();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], kOther);
  EXPECT_EQ(items[0]["deleted"], true);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().rfind("[sync] push: " + std::string(kId) + " fica para a próxima rodada: ", 0), 0u)
      << logged.back();
}

TEST_F(SyncTest, Batching) {
  std::vector<PushItem> items(450);
  for (auto& item : items) item.bytes = 100;
  auto batches = make_batches(items);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 200u);
  EXPECT_EQ(batches[1].size(), 200u);
  EXPECT_EQ(batches[2].size(), 50u);

  std::vector<PushItem> sized(4);
  sized[0].bytes = 10;
  sized[1].bytes = kBatchBytes + 1;  // alone
  sized[2].bytes = kBatchBytes - 10;
  sized[3].bytes = 10;  // exactly fills the batch
  batches = make_batches(sized);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[2].size(), 2u);
}

TEST_F(SyncTest, OversizedItemRefusedIsSetAsideAndTheOthersGoOn) {
  bind();
  put_record(kOther);  // newer id: goes first, alone (over 16 MiB)
  put_file(session::summary_note_path(kOther), std::string(kBatchBytes + 1, 'x'));
  put_record(kId);
  pull_answer("", "0");
  service.push("/v1/sync/push", ScriptedAnswer::json(R"({"error":{"message":"too large"}})", 413));
  service.push("/v1/sync/push", ScriptedAnswer::json(
      R"({"items":[{"id":")" + std::string(kId) + R"(","kind":"meeting","accepted":true}]})"));
  sync_round(context);
  EXPECT_EQ(requests_to("/v1/sync/push").size(), 2u);
  EXPECT_EQ(load_state().meetings.count(kId), 1u);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "[sync] push: meeting " + std::string(kOther) +
                               " deixado de lado até mudar: HTTP 413 Payload Too Large");
  // The next round does not send it again while it is unchanged.
  pull_answer("", "0");
  sync_round(context);
  EXPECT_EQ(requests_to("/v1/sync/push").size(), 2u);
}

TEST_F(SyncTest, FailuresAreLoggedExcept401) {
  bind();
  put_record(kId);
  service.push("/v1/sync/pull", ScriptedAnswer::json("{}", 401));
  sync_round(context);
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(requests_to("/v1/sync/push").empty());  // no push after a failed pull

  pull_answer("", "0");
  service.push("/v1/sync/push", ScriptedAnswer::json("{}", 401));
  sync_round(context);
  EXPECT_TRUE(logged.empty());

  pull_answer("", "0");
  service.push("/v1/sync/push", ScriptedAnswer::json("{}", 503));
  sync_round(context);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "[sync] push: HTTP 503 Service Unavailable");

  service.push("/v1/sync/pull", ScriptedAnswer::json("not json"));
  sync_round(context);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].rfind("[sync] pull: ", 0), 0u);
}

TEST_F(SyncTest, SwitchingAccountsUploadsNothingOfThePreviousOne) {
  put_record(kId);
  SyncState s;
  s.account = "old@example.com";
  s.meetings[kId] = 1;
  s.tombstones[kOther] = 5;
  s.cursor = 99;
  save_state(s);
  pull_answer("", "0");
  sync_round(context);
  const SyncState state = load_state();
  EXPECT_EQ(state.account, "ana@example.com");
  EXPECT_EQ(state.cursor, 0);
  EXPECT_TRUE(state.tombstones.empty());
  EXPECT_EQ(state.other_account, std::set<std::string>{kId});
  EXPECT_EQ(requests_to("/v1/sync/pull")[0].query, "since=0&limit=500");
  EXPECT_TRUE(requests_to("/v1/sync/push").empty());

  // A meeting recorded after the switch goes to the new account; deleting an
  // old one leaves no tombstone for the new account.
  put_record("20260316-101500-000");
  ASSERT_TRUE(record_tombstone(kId));
  EXPECT_TRUE(load_state().tombstones.empty());
  pull_answer("", "0");
  service.push("/v1/sync/push", ScriptedAnswer::json(R"({"items":[]})"));
  sync_round(context);
  auto items = pushed();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], "20260316-101500-000");

  // An empty e-mail names no account: the state stays as it is, and the
  // library keeps going to the account it is bound to.
  const SyncState bound = load_state();
  ASSERT_TRUE(config->persist_overlay({{"account", {{"token", "tok"}, {"email", ""}}}}));
  put_record("20260317-101500-000");
  pull_answer("", "0");
  service.push("/v1/sync/push", ScriptedAnswer::json(R"({"items":[{"id":"20260317-101500-000","kind":"meeting","accepted":true}]})"));
  sync_round(context);
  SyncState after = load_state();
  EXPECT_EQ(after.account, "ana@example.com");
  EXPECT_EQ(after.other_account, bound.other_account);
  EXPECT_EQ(after.meetings.count("20260317-101500-000"), 1u);
  after.meetings.erase("20260317-101500-000");
  after.bases.erase("20260317-101500-000");
  EXPECT_EQ(after, bound);
  items = pushed();  // the earlier push got no results: that meeting goes again
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1]["id"], "20260317-101500-000");
  EXPECT_EQ(items[2]["id"], "20260316-101500-000");
}

TEST_F(SyncTest, ACursorThatCannotBeSavedEndsTheRound) {
  bind();
  put_record(kId);
  for (int i = 0; i < 5; ++i) pull_answer(R"({"kind":"other"},{"kind":"other"},{"kind":"other"},{"kind":"other"})", "4", true);
  with_full_disk([&] { sync_round(context); });  // sync.json cannot be written
  EXPECT_EQ(requests_to("/v1/sync/pull").size(), 1u);
  EXPECT_TRUE(requests_to("/v1/sync/push").empty());
  EXPECT_EQ(load_state().cursor, 0);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().rfind("[sync] pull: o cursor 4 não foi guardado: ", 0), 0u) << logged.back();
}

TEST_F(SyncTest, ARoundPullsAtMostItsPagesAndTheNextGoesOn) {
  bind();
  for (int page = 1; page <= kMaxPullPages + 1; ++page) pull_answer(R"({"kind":"other"})", std::to_string(page), true);
  pull_answer("", std::to_string(kMaxPullPages + 1));
  sync_round(context);
  EXPECT_EQ(requests_to("/v1/sync/pull").size(), static_cast<std::size_t>(kMaxPullPages));
  EXPECT_EQ(load_state().cursor, kMaxPullPages);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "[sync] pull: " + std::to_string(kMaxPullPages) + " páginas nesta rodada; o resto fica para a próxima");
  sync_round(context);
  EXPECT_EQ(requests_to("/v1/sync/pull").size(), static_cast<std::size_t>(kMaxPullPages) + 2);
  EXPECT_EQ(load_state().cursor, kMaxPullPages + 1);
}

TEST_F(SyncTest, APageAboveTheBodyLimitFailsTheRound) {
  bind();
  put_record(kId);
  context.max_body_bytes = 4096;
  pull_answer(meeting_item(kId, 9'000'000'000'000, "done", R"(,"note_md":")" + std::string(5000, 'x') + R"(")"), "1");
  sync_round(context);
  EXPECT_EQ(session::load_record(kId)->title, "Reunião");
  EXPECT_EQ(load_state().cursor, 0);
  EXPECT_TRUE(requests_to("/v1/sync/push").empty());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "[sync] pull: corpo da resposta passa de 4096 bytes");
}

TEST_F(SyncTest, HostileNumbersFromTheService) {
  bind();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The largest `next` is a position like any other: stored, and asked from.
  pull_answer(R"({"kind":"other"})", std::to_string(kMax));
  sync_round(context);
  EXPECT_EQ(load_state().cursor, kMax);
  pull_answer("", "2");
  sync_round(context);
  EXPECT_EQ(requests_to("/v1/sync/pull").back().query, "since=" + std::to_string(kMax) + "&limit=500");
  EXPECT_EQ(load_state().cursor, kMax);

  // A refusal with the smallest seq moves the cursor to 0.
  put_record(kId);
  pull_answer("", "2");
  service.push("/v1/sync/push", ScriptedAnswer::json(R"({"items":[{"id":")" + std::string(kId) +
                                                     R"(","kind":"meeting","accepted":false,"seq":)" +
                                                     std::to_string(kMin) + "}]}"));
  sync_round(context);
  EXPECT_EQ(load_state().cursor, 0);

  // A folder list agreed at the largest time is pushed at that time, not below it.
  ASSERT_TRUE(folders::create("Projetos", ""));
  { SyncState s = load_state(); s.folders_remote_at = kMax; s.cursor = 0; save_state(s); }
  pull_answer("", "0");
  service.push("/v1/sync/push", ScriptedAnswer::json(R"({"items":[]})"));
  sync_round(context);
  auto items = pushed();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back()["kind"], "folders");
  EXPECT_EQ(items.back()["updated_at"].get<std::int64_t>(), kMax);
}

// A notes autosave that lands while the pull waits for the meeting's lock
// is judged with the deletion: the newer local edit wins.
TEST_F(SyncTest, APulledDeletionIsJudgedUnderTheMeetingsLock) {
  bind();
  put_record(kId);
  set_meeting_mtime(kId, 1000);
  { SyncState s = load_state(); s.meetings[kId] = 1000; save_state(s); }
  pull_answer(R"({"kind":"meeting","id":")" + std::string(kId) + R"(","updated_at":2000,"deleted":true})", "1");
  service.push("/v1/sync/push", ScriptedAnswer::json(R"({"items":[]})"));
  std::atomic<pid_t> round_thread{0};
  context.busy = [&](std::string_view) {
    round_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    return false;
  };
  store::SessionLock autosave = store::lock_session(kId);
  std::thread round([&] { sync_round(context); });
  // Wait until the round sleeps on the lock (the only wait left before it deletes).
  for (int i = 0; i < 1'000'000; ++i) {
    if (round_thread != 0 && sorvalen::testing::thread_sleeps(round_thread)) break;
    std::this_thread::yield();
  }
  ASSERT_TRUE(paths::write_atomic(session::private_notes_path(kId), "nota nova"));
  set_mtime_ms(session::private_notes_path(kId), 3000);
  autosave.unlock();
  round.join();
  EXPECT_TRUE(fs::exists(session::record_path(kId)));
  EXPECT_EQ(file_bytes(session::private_notes_path(kId)), "nota nova");
}

// A push refused for its size is split until each item goes alone; only an
// item refused alone is set aside.
TEST_F(SyncTest, ABatchRefusedForItsSizeIsSplit) {
  bind();
  constexpr const char* kBig = "20260318-101500-000";  // newest: first in the batch
  put_record(kId);
  put_record(kOther);
  put_record(kBig);
  put_file(session::summary_note_path(kBig), std::string(100'000, 'x'));
  pull_answer("", "0");
  ScriptedAnswer gate;
  gate.on_request = [](const sorvalen::testing::LoggedRequest& request, ScriptedAnswer& answer) {
    if (request.body.size() > 50'000) {
      answer.status = 413;
      answer.body = R"({"error":{"message":"too large"}})";
      return;
    }
    answer.body = every_item_accepted(request.body);
  };
  service.set_default(gate);
  sync_round(context);
  std::vector<std::size_t> sizes;
  for (const auto& r : requests_to("/v1/sync/push")) sizes.push_back(nlohmann::json::parse(r.body)["items"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 1, 2}));
  const SyncState state = load_state();
  EXPECT_EQ(state.meetings.count(kId), 1u);
  EXPECT_EQ(state.meetings.count(kOther), 1u);
  EXPECT_EQ(state.meetings.count(kBig), 0u);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "[sync] push: meeting " + std::string(kBig) +
                               " deixado de lado até mudar: HTTP 413 Payload Too Large");
}

TEST(FolderMerge, ThreeWayTable) {
  auto folder = [](std::string id, std::string title, std::vector<std::string> ids, std::string description = "") {
    folders::Folder f;
    f.id = std::move(id);
    f.title = std::move(title);
    f.description = std::move(description);
    f.created_at = 1.0;
    f.session_ids = std::move(ids);
    return f;
  };
  using List = std::vector<folders::Folder>;
  const auto A = folder("A", "a", {});
  const auto B = folder("B", "b", {});
  // Created locally stays; in the base and gone on the service goes.
  EXPECT_EQ(merge_folders({A, B}, {}, {B}), List{A});
  // Created on the service is appended; deleted locally stays deleted.
  EXPECT_EQ(merge_folders({A}, {A, B}, {A}), (List{A, B}));
  EXPECT_EQ(merge_folders({}, {A, B}, {A}), List{B});
  // First exchange after a reset.
  EXPECT_EQ(merge_folders({A}, {B}, {}), (List{A, B}));
  // Titles: local change kept, both changed keeps local, only remote takes remote.
  EXPECT_EQ(merge_folders({folder("A", "local", {})}, {A}, {A})[0].title, "local");
  EXPECT_EQ(merge_folders({folder("A", "local", {})}, {folder("A", "remote", {})}, {A})[0].title, "local");
  EXPECT_EQ(merge_folders({A}, {folder("A", "remote", {})}, {A})[0].title, "remote");
  EXPECT_EQ(merge_folders({A}, {folder("A", "a", {}, "remote")}, {A})[0].description, "remote");
  // Session ids: removed on the service goes; added locally stays; added on the service is appended.
  EXPECT_EQ(merge_folders({folder("A", "a", {"s1", "s2", "s3"})}, {folder("A", "a", {"s1", "s4"})},
                          {folder("A", "a", {"s1", "s2"})})[0]
                .session_ids,
            (std::vector<std::string>{"s1", "s3", "s4"}));
  // Creation times never come from the service for a local folder.
  auto remote_a = A;
  remote_a.created_at = 99.0;
  EXPECT_EQ(merge_folders({A}, {remote_a}, {A})[0].created_at, 1.0);
}

TEST_F(SyncTest, FolderItemsInBothDirections) {
  bind();
  const std::string remote_list =
      R"([{"id":"fld-20260314-093005-123","title":"Clientes","description":"","created_at":1.5,"session_ids":[]}])";
  pull_answer(R"({"kind":"folders","id":"all","updated_at":7000,"deleted":false,"payload":)" + remote_list + "}", "1");
  sync_round(context);
  EXPECT_EQ(folders::list().size(), 1u);
  EXPECT_EQ(emitted, std::vector<std::string>{"folders:update"});
  SyncState state = load_state();
  EXPECT_EQ(state.folders_remote_at, 7000);
  EXPECT_EQ(state.folders_version, file_mtime_ms(paths::folders_file()));
  EXPECT_TRUE(requests_to("/v1/sync/push").empty());  // equal to the service's: nothing to send

  // A local change goes out with updated_at above the service's time.
  ASSERT_TRUE(folders::create("Projetos", ""));
  set_mtime_ms(paths::folders_file(), 5000);
  { SyncState s = load_state(); s.folders_version = 4000; save_state(s); }
  pull_answer("", "1");
  service.push("/v1/sync/push", ScriptedAnswer::json(R"({"items":[{"id":"all","kind":"folders","accepted":true}]})"));
  sync_round(context);
  auto items = pushed();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "folders");
  EXPECT_EQ(items[0]["updated_at"], 7001);
  EXPECT_EQ(items[0]["payload"].size(), 2u);
  state = load_state();
  EXPECT_EQ(state.folders_version, 5000);
  EXPECT_EQ(state.folders_remote_at, 7001);
  EXPECT_EQ(state.folders_base->size(), 2u);

  // An unreadable folders.json is never replaced: the item is set aside,
  // the folder base stays, and the cursor goes on.
  put_file(paths::folders_file(), "{broken");
  pull_answer(R"({"kind":"folders","id":"all","updated_at":8000,"deleted":false,"payload":[]})", "2");
  sync_round(context);
  EXPECT_EQ(file_bytes(paths::folders_file()), "{broken");
  state = load_state();
  EXPECT_EQ(state.cursor, 2);
  EXPECT_EQ(state.folders_remote_at, 7001);
  EXPECT_NE(state.aside_item("folders", "all"), nullptr);
}

}  // namespace
}  // namespace sorvalen::sync
