/*
 * Checks where the data files live, how they are written and read, and which names are accepted as
 * ids. Fixture tests run in a temporary home and count directory entries after writing, since a
 * leftover temporary file would show up there. Write failures are provoked for real with a
 * file-size limit, or by the fsync defined below, which a test switches on through a thread-local
 * error number. One test also goes through config::Config, whose overlay is saved in the same data
 * folder.
 */
#include "base/paths.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

#include <thread>
#include <vector>

#include "base/diag.h"
#include "store/config.h"
#include "support/temp_home.h"
#include "support/full_disk.h"

// fsync of a folder fails with this error on the thread that sets it (0: the
// real call). The test binary's own fsync stands in for the C library's, so
// the failure hits write_atomic exactly where a disk error would.
thread_local int g_folder_fsync_error = 0;

extern "C" int fsync(int fd) {
  struct stat st {};
  // Only folders fail: the flush of the file itself still goes through, so the error strikes after
  // the data has been written.
  if (g_folder_fsync_error != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = g_folder_fsync_error;
    return -1;
  }
  // RTLD_NEXT finds the next definition after this one, the C library's. Calling fsync by name
  // here would recurse for ever.
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace sorvalen {
namespace {

namespace fs = std::filesystem;
using testing::HomeTest;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits plus setuid, setgid and sticky, and drops the file type, so the
  // result compares directly with 0600 or 0700.
  return st.st_mode & 07777;
}

class PathsTest : public HomeTest {};

TEST_F(PathsTest, DataFolderFollowsHomeOnEveryCall) {
  EXPECT_EQ(paths::data_dir(), home.path() / ".sorvalen");
  EXPECT_EQ(paths::config_file(), home.data() / "config.yaml");
  EXPECT_EQ(paths::settings_overlay_file(), home.data() / "settings.local.json");
  EXPECT_EQ(paths::folders_file(), home.data() / "folders.json");
  EXPECT_EQ(paths::sync_state_file(), home.data() / "sync.json");
  EXPECT_EQ(paths::corrections_file(), home.data() / "corrections.json");
  EXPECT_EQ(paths::notes_dir(), home.data() / "notes");
  EXPECT_EQ(paths::transcripts_dir(), home.data() / "transcripts");
  EXPECT_EQ(paths::recordings_dir(), home.data() / "recordings");
  // A second temporary home moves the data folder at once, which would fail if the path were
  // cached after the first call.
  testing::TempHome other;
  EXPECT_EQ(paths::data_dir(), other.path() / ".sorvalen");
}

TEST_F(PathsTest, WriteAtomicCreatesPrivateFoldersAndFiles) {
  fs::path target = home.data() / "notes" / "a.json";
  ASSERT_TRUE(paths::write_atomic(target, "{}"));
  EXPECT_EQ(*paths::read_file(target), "{}");
  EXPECT_EQ(mode_of(home.data()), 0700u);
  EXPECT_EQ(mode_of(home.data() / "notes"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
  // Overwrite keeps nothing of the old content and leaves no temporary file.
  ASSERT_TRUE(paths::write_atomic(target, "x"));
  EXPECT_EQ(*paths::read_file(target), "x");
  // Two writes to one name must leave one entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.data() / "notes"), fs::directory_iterator()), 1);
}

TEST_F(PathsTest, FailedWriteLeavesTargetAndNoTemporary) {
  fs::path dir = home.data() / "notes";
  ASSERT_TRUE(paths::write_atomic(dir / "f", "old"));
  // A file-size limit makes the write itself fail half-way (EFBIG), for root too.
  Status r;
  sorvalen::testing::with_full_disk([&] { r = paths::write_atomic(dir / "f", std::string(4096, 'n')); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("too large"), std::string::npos) << r.error().full();
  // The old content survives because the failure comes before the target is replaced.
  EXPECT_EQ(*paths::read_file(dir / "f"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Once the rename is done the new content is in place: a folder flush that
// fails afterwards is logged, not reported as a failed write, and the
// configuration's live value follows the file.
TEST_F(PathsTest, FolderFlushFailureAfterTheRenameIsOnlyLogged) {
  const fs::path target = home.data() / "notes" / "a.json";
  ASSERT_TRUE(paths::write_atomic(target, "old"));
  std::vector<std::string> lines;
  // The sink holds a reference to lines, so it has to be reset before the test returns.
  diag::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  g_folder_fsync_error = EIO;
  auto written = paths::write_atomic(target, "new");
  config::Config config;
  auto persisted = config.persist_overlay(*json::parse_strict(R"({"transcription":{"language":"en"}})"));
  // The error number outlives the test on this thread; left set, it would make folder flushes fail
  // in later tests.
  g_folder_fsync_error = 0;
  diag::set_sink({});
  EXPECT_TRUE(written) << written.error().full();
  EXPECT_EQ(*paths::read_file(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(persisted) << persisted.error().full();
  EXPECT_EQ(config.transcription_language(), config::TranscriptionLanguage::En);
  EXPECT_EQ(*paths::read_file(paths::settings_overlay_file()), "{\n  \"transcription\": {\n    \"language\": \"en\"\n  }\n}");
  const std::string expected = "[paths] fsync da pasta " + target.parent_path().string() + ": " +
                               Error::from_errno(EIO).full();
  // One line for each write: the first names the notes folder, the second the data folder, where
  // the settings overlay lives.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], expected);
  EXPECT_EQ(lines[1].rfind("[paths] fsync da pasta " + home.data().string() + ": ", 0), 0u) << lines[1];
}

// The temporary name is short: a target whose name is near the file-name
// limit can still be written.
TEST_F(PathsTest, LongFileNamesCanBeWritten) {
  const long name_max = ::pathconf(home.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 20);
  // With a limit of 255 the lengths are 243 and 255. A temporary name made by adding a suffix to
  // the target's would break at 255 with any suffix, and at 243 with one longer than 12
  // characters.
  for (long length : {name_max - 12, name_max}) {
    const fs::path target = home.path() / std::string(static_cast<std::size_t>(length), 'n');
    auto r = paths::write_atomic(target, "x");
    ASSERT_TRUE(r) << length << ": " << r.error().full();
    EXPECT_EQ(*paths::read_file(target), "x");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 2);
}

TEST_F(PathsTest, WriteIntoAFileAsFolderFails) {
  ASSERT_TRUE(paths::write_atomic(home.data() / "plain", "x"));
  auto r = paths::write_atomic(home.data() / "plain" / "child", "y");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

TEST_F(PathsTest, ConcurrentWritersOfOneFileNeverLeaveItPartial) {
  fs::path target = home.data() / "shared.json";
  // The two contents differ in both letter and length, so a mixed or cut-off file equals neither.
  const std::string a(200000, 'a'), b(300000, 'b');
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        if (!paths::write_atomic(target, (t % 2) ? a : b)) ++failures;
    });
  }
  std::jthread reader([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto got = paths::read_file(target);
      // A failed read is skipped, as the file does not exist until the first writer has finished.
      if (got) {
        EXPECT_TRUE(*got == a || *got == b) << got->size();
      }
    }
  });
  // Clearing the vector joins the writers, so the reader competes with them to the end. It also
  // has to happen before the checks: failures is declared after writers and would otherwise be
  // destroyed while threads still use it.
  writers.clear();
  reader.request_stop();
  EXPECT_EQ(failures.load(), 0);
  auto last = *paths::read_file(target);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.data()), fs::directory_iterator()), 1);
}

TEST_F(PathsTest, ReadFileIfExistsTellsAbsenceFromFailure) {
  // Absence is a success holding nullopt, hence the double dereference below for a file that
  // exists. Anything else that prevents reading, such as a folder or a file used as a parent, is
  // an error.
  auto missing = paths::read_file_if_exists(home.data() / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_FALSE(paths::read_file(home.data() / "none.json"));
  ASSERT_TRUE(paths::write_atomic(home.data() / "d" / "f", "x"));
  EXPECT_EQ(**paths::read_file_if_exists(home.data() / "d" / "f"), "x");
  EXPECT_FALSE(paths::read_file_if_exists(home.data() / "d"));         // a folder
  EXPECT_FALSE(paths::read_file_if_exists(home.data() / "d" / "f" / "g"));  // ENOTDIR
}

TEST(IdRules, PlainNamesAndSessionIds) {
  struct Case {
    std::string id;
    bool plain;
    bool session;
  };
  // A session id is eight digits, a dash and six digits, optionally followed by a dash and three
  // more; two digits there or a suffix such as .private leave just a plain name. Plain names
  // refuse separators, the dot entries, the empty string and an embedded NUL, which the explicit
  // length of 3 keeps in the test string.
  const Case cases[] = {
      {"20260314-093005-123", true, true},
      {"20260314-093005", true, true},
      {"20260314-093005-12", true, false},
      {"20260314-093005.123", true, false},
      {"X.private", true, false},
      {"20260314-093005-123.private", true, false},
      {"20260314-093005-123.participants", true, false},
      {"../x", false, false},
      {"a/b", false, false},
      {"..", false, false},
      {".", false, false},
      {"", false, false},
      {std::string("x\0y", 3), false, false},
      {"2026031a-093005", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::is_plain_name(c.id), c.plain) << c.id;
    EXPECT_EQ(paths::is_session_id(c.id), c.session) << c.id;
  }
}

}  // namespace
}  // namespace sorvalen
