/*
 * Checks the deletion of a session, the pruning of old recordings, the usage totals and the lookup
 * of a channel's audio, against real files below a temporary home. Tests build the tree with the
 * put_ helpers, call the store functions and then look at the disk again. Time comes from an
 * injected clock, so file ages are exact, and diagnostics go to an injected sink; both outlive a
 * single test and must be reset after it.
 */
#include "store/recordings.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <limits>
#include <memory>

#include "base/diag.h"
#include "store/folders.h"
#include "store_fixture.h"

namespace sorvalen::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_bytes;
using testing::FixedClock;
using testing::HomeTest;
using testing::put_file;
using testing::put_record;

constexpr std::string_view kId = "20260314-093005-123";
constexpr std::string_view kOther = "20260314-100000-000";

class RecordingsTest : public HomeTest {
 protected:
  // A sink may capture a test's locals by reference, so it must not stay installed after the body
  // returns; a fixed clock left behind would give later tests a wrong now.
  void TearDown() override {
    base::set_clock(nullptr);
    diag::set_sink(nullptr);
  }
  static fs::path rec(std::string_view name) { return paths::recordings_dir() / std::string(name); }
};

TEST_F(RecordingsTest, DeleteRemovesAllTwelveFilesAndEveryMembership) {
  put_record(kId);
  put_record(kOther);
  const auto files = session_files(kId);
  ASSERT_EQ(files.size(), 12u);
  for (const auto& f : files) put_file(f, "x");
  for (const auto& f : session_files(kOther)) put_file(f, "y");
  // The id stands twice in fld-1 around keep, alone in fld-2 and nowhere in fld-3. Deletion has to
  // take out both repeats, leave fld-2 in the list with no sessions, and keep fld-3 as it is, so
  // three folders remain.
  put_file(paths::folders_file(),
           std::string(R"([{"id":"fld-1","title":"A","created_at":1,"session_ids":[")") + std::string(kId) +
               R"(","keep",")" + std::string(kId) + R"("]},{"id":"fld-2","title":"B","created_at":2,"session_ids":[")" +
               std::string(kId) + R"("]},{"id":"fld-3","title":"C","created_at":3,"session_ids":["keep"]}])");

  delete_session(kId);
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : session_files(kOther)) EXPECT_TRUE(fs::exists(f)) << f;
  const auto folders = folders::list();
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0].session_ids, (std::vector<std::string>{"keep"}));
  EXPECT_TRUE(folders[1].session_ids.empty());
  EXPECT_EQ(folders[2].session_ids, (std::vector<std::string>{"keep"}));
}

TEST_F(RecordingsTest, DeleteOfAPartialSessionLeavesUnrelatedFoldersUnwritten) {
  put_record(kId);
  put_file(rec(std::string(kId) + "_voce.wav"), "RIFF");
  // Compared byte for byte below, so even a rewrite that altered nothing but the formatting would
  // show. The session is in no folder, hence there is nothing to save.
  const std::string hand_written = R"([{"id":"fld-1","title":"A","created_at":1,"session_ids":["other"]}])";
  put_file(paths::folders_file(), hand_written);
  std::vector<std::string> logged;
  diag::set_sink([&](std::string_view line) { logged.emplace_back(line); });

  delete_session(kId);
  EXPECT_FALSE(fs::exists(paths::notes_dir() / (std::string(kId) + ".json")));
  EXPECT_FALSE(fs::exists(rec(std::string(kId) + "_voce.wav")));
  EXPECT_EQ(file_bytes(paths::folders_file()), hand_written);
  EXPECT_TRUE(logged.empty());

  // A corrupt folder list is reported and kept as it is.
  put_file(paths::folders_file(), "[{");
  // The record and the audio are already gone, yet a repeated delete still goes on to the folder
  // list.
  delete_session(kId);
  EXPECT_EQ(file_bytes(paths::folders_file()), "[{");
  ASSERT_EQ(logged.size(), 1u);
  // An rfind from position 0 that returns 0 means the line starts with this prefix; whatever
  // follows it is left open.
  EXPECT_EQ(logged[0].rfind("[folders] remover sessão 20260314-093005-123: ", 0), 0u) << logged[0];
}

TEST_F(RecordingsTest, HostileIdsRemoveNothing) {
  put_file(paths::data_dir() / "x.json", "keep");
  put_file(paths::notes_dir() / "a.json", "keep");
  // With the notes folder inside the data folder, ../x would lead to x.json one level up. The id a
  // has no path characters and does match a.json, so it is the required shape of an id that
  // rejects it.
  for (std::string_view id : {"../x", "..", "", "a", "a/b", "20260314-093005-123.private"}) {
    EXPECT_TRUE(session_files(id).empty());
    delete_session(id);
  }
  EXPECT_TRUE(fs::exists(paths::data_dir() / "x.json"));
  EXPECT_TRUE(fs::exists(paths::notes_dir() / "a.json"));
}

// Prune by age against an injected "now"; modification times are set on the files.
TEST_F(RecordingsTest, PruneKeepsYoungFutureProtectedAndActiveFiles) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1773480605));
  base::set_clock(std::make_shared<FixedClock>(now));
  struct File {
    std::string name;
    std::chrono::seconds age;
    bool removed_by_30_days;
  } files[] = {
      {"20260101-000000-000_voce.wav", 30 * 24h, true},      // exactly 30 days
      {"20260101-000000-000_voce.peaks", 31 * 24h, true},
      {"20260102-000000-000_outros.mp3", 30 * 24h - 1s, false},
      {"20260103-000000-000_voce.wav", 29 * 24h, false},
      {"20260104-000000-000_voce.wav", -1h, false},           // in the future
      {"20260105-000000-000_voce.wav", 40 * 24h, false},      // protected by the caller
      {"20260106-000000-000_voce.wav", 40 * 24h, false},      // its record is `recording`
      {"20260107-000000-000_outros.wav", 40 * 24h, false},    // its record is `processing`
      {"20260108-000000-000_voce.wav", 40 * 24h, true},       // its record is `done`
      {"stray", 40 * 24h, true},                               // no "_": its own id
  };
  // Pruning depends on the state in the session's record: recording and processing shield old
  // audio, done does not.
  put_record("20260106-000000-000", "recording");
  put_record("20260107-000000-000", "processing");
  put_record("20260108-000000-000", "done");
  std::uint64_t removed_bytes = 0, total_bytes = 0;
  for (const auto& f : files) {
    // Sizes follow the name length, so the byte totals also say something about which files went:
    // the four expected removals take 38, 40, 38 and 15 bytes, 131 together.
    put_file(rec(f.name), std::string(10 + f.name.size(), 'a'));
    // Set after the write, which itself stamps the file with the real time; from_sys is needed
    // because the file clock may count from another epoch than the system clock.
    fs::last_write_time(rec(f.name), fs::file_time_type::clock::from_sys(now - f.age));
    total_bytes += 10 + f.name.size();
    if (f.removed_by_30_days) removed_bytes += 10 + f.name.size();
  }
  // A directory and a symbolic link with session-like names are neither counted nor removed, so
  // usage stays at ten files.
  fs::create_directories(rec("20260109-000000-000_dir"));
  fs::create_symlink(rec("20260101-000000-000_voce.wav"), rec("20260110-000000-000_voce.wav"));
  EXPECT_EQ(recordings_usage(), (RecordingsUsage{10, total_bytes}));

  const std::set<std::string> protect{"20260105-000000-000"};
  const RecordingsUsage removed = prune_recordings(30 * 24h, protect);
  EXPECT_EQ(removed, (RecordingsUsage{4, removed_bytes}));
  for (const auto& f : files) EXPECT_EQ(fs::exists(rec(f.name)), !f.removed_by_30_days) << f.name;
  EXPECT_TRUE(fs::is_directory(rec("20260109-000000-000_dir")));
  // The link's target has just been pruned. is_symlink looks at the link itself, where exists
  // would follow it and report false.
  EXPECT_TRUE(fs::is_symlink(rec("20260110-000000-000_voce.wav")));

  // Without an age everything goes, the future file too, except protected and active sessions.
  EXPECT_EQ(prune_recordings(std::nullopt, protect).files, 3u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(paths::recordings_dir()))
    if (entry.is_regular_file() && !entry.is_symlink()) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"20260105-000000-000_voce.wav", "20260106-000000-000_voce.wav",
                                            "20260107-000000-000_outros.wav"}));
}

// Ages of millions of days and modification times beyond 2262 (past the
// clock's nanosecond range) are compared without wrapping around.
TEST_F(RecordingsTest, PruneAgesNeverOverflow) {
  const std::int64_t now_s = 1773480605;
  base::set_clock(std::make_shared<FixedClock>(std::chrono::system_clock::time_point(std::chrono::seconds(now_s))));
  constexpr std::int64_t kDay = 86400;
  // Turning this into nanoseconds would overflow 64 bits, and so would 200000 days, about 1.7e19
  // ns against a limit of about 9.2e18.
  constexpr auto kMaxSeconds = std::chrono::seconds::max();
  struct Case {
    const char* name;
    std::int64_t modified_s;  // seconds since 1970
    // Exercises the limit below one second: 1 ns after the 30-day mark keeps the file, 0 removes
    // it, so ages may not be rounded to whole seconds.
    long modified_ns;
    std::chrono::seconds older_than;
    bool removed;
  } cases[] = {
      {"a day old, 200000-day prune", now_s - kDay, 0, std::chrono::seconds(200000 * kDay), false},
      {"a day old, longest prune", now_s - kDay, 0, kMaxSeconds, false},
      {"year 2300, 30-day prune", 10413792000, 0, std::chrono::seconds(30 * kDay), false},
      {"year 2300, zero age", 10413792000, 0, std::chrono::seconds(0), false},
      {"one nanosecond ahead", now_s, 1, std::chrono::seconds(0), false},
      {"just short of 30 days", now_s - 30 * kDay, 1, std::chrono::seconds(30 * kDay), false},
      {"exactly 30 days", now_s - 30 * kDay, 0, std::chrono::seconds(30 * kDay), true},
      {"1970, 30-day prune", 0, 0, std::chrono::seconds(30 * kDay), true},
      {"1970, 200000-day prune", 0, 0, std::chrono::seconds(200000 * kDay), false},
      {"1901, longest prune", -2147483648, 0, kMaxSeconds, false},
      {"1901, 100000-year prune", -2147483648, 0, std::chrono::seconds(100000 * 366 * kDay), false},
      {"1901, 100-year prune", -2147483648, 0, std::chrono::seconds(100 * 365 * kDay), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = rec("20260101-000000-000_voce.wav");
    put_file(file, "RIFF");
    const struct timespec times[2] = {{c.modified_s, c.modified_ns}, {c.modified_s, c.modified_ns}};
    struct stat st {};
    // Reading the time back finds file systems that store another date than the one asked for,
    // which would make the expected result meaningless.
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || ::stat(file.c_str(), &st) != 0 ||
        st.st_mtim.tv_sec != c.modified_s) {
      std::cout << c.name << ": skipped, the file system cannot hold that modification time\n";
      continue;
    }
    EXPECT_EQ(prune_recordings(c.older_than, {}).files, c.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(file), !c.removed);
  }
}

TEST_F(RecordingsTest, UsageCountsRegularFilesOnly) {
  EXPECT_EQ(recordings_usage(), (RecordingsUsage{0, 0}));  // no folder yet
  put_file(rec("a_voce.wav"), std::string(1000, 'a'));
  put_file(rec("b_voce.mp3"), std::string(24, 'b'));
  fs::create_directories(rec("sub"));
  put_file(rec("sub") / "inner", "ignored");
  fs::create_symlink(rec("a_voce.wav"), rec("link_voce.wav"));
  EXPECT_EQ(recordings_usage(), (RecordingsUsage{2, 1024}));
}

TEST_F(RecordingsTest, ChannelAudioPrefersTheMp3) {
  const std::string id(kId);
  EXPECT_EQ(channel_audio_path(kId, "voce"), std::nullopt);
  put_file(rec(id + "_voce.wav"), "w");
  EXPECT_EQ(channel_audio_path(kId, "voce"), rec(id + "_voce.wav"));
  put_file(rec(id + "_voce.mp3"), "m");
  // The WAV is still there; the MP3 wins by preference, not because it is the only one left.
  EXPECT_EQ(channel_audio_path(kId, "voce"), rec(id + "_voce.mp3"));
  EXPECT_EQ(channel_audio_path(kId, "Voce"), std::nullopt);
  EXPECT_EQ(channel_audio_path(kId, "outros"), std::nullopt);
  EXPECT_EQ(channel_audio_path("../x", "voce"), std::nullopt);
  // The id ends at the last underscore, so a_b_voce.wav yields a_b; a name without one is its own
  // id, which is how the prune handles stray.
  EXPECT_EQ(recording_session_id("a_b_voce.wav"), "a_b");
  EXPECT_EQ(recording_session_id("stray"), "stray");
}

}  // namespace
}  // namespace sorvalen::session
