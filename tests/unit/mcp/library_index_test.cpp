#include "mcp/library_index.h"

#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "mcp/tools.h"
#include "store/transcript.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace sorvalen::mcp {
namespace {

namespace fs = std::filesystem;
using session::SessionRecord;

SessionRecord make_record(const std::string& id, const std::string& title) {
  SessionRecord r;
  r.id = id;
  r.title = title;
  r.state = session::SessionState::Done;
  r.started_at = 1700000000;
  r.duration_seconds = 60;
  r.progress = "Pronto.";
  return r;
}

void save(const std::string& id, const std::string& title) { ASSERT_TRUE(session::save_record(make_record(id, title))); }

// Bytes written in place, as another program would (no temporary, no rename).
void overwrite(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

fs::path notes_of(const std::string& id) { return session::private_notes_path(id); }

// What listing and search read from the files themselves.
std::vector<std::pair<SessionRecord, std::string>> from_files() {
  std::vector<std::pair<SessionRecord, std::string>> out;
  for (auto& record : session::list_records()) {
    auto text = paths::read_file(notes_of(record.id));
    std::string notes = text && unicode::is_valid_utf8(*text) ? *text : "";
    out.emplace_back(std::move(record), std::move(notes));
  }
  return out;
}

std::vector<std::pair<SessionRecord, std::string>> from_index(LibraryIndex& index) {
  std::vector<std::pair<SessionRecord, std::string>> out;
  const MeetingSnapshot snapshot = index.meetings(WithNotes::Yes);  // the list lives as long as its snapshot
  for (const MeetingRef& m : *snapshot) out.emplace_back(m->record, m->private_notes.value_or("?"));
  return out;
}

constexpr const char* kA = "20250101-090000-000";
constexpr const char* kB = "20250102-090000-000";
constexpr const char* kC = "20250103-090000";

// Two meetings, the first with private notes.
void fill_library() {
  save(kA, "Alpha");
  save(kB, "Beta");
  ASSERT_TRUE(paths::write_atomic(notes_of(kA), "notas de alfa"));
}

using testing::run_program;

// The folder `from` shown at `at` by bindfs, a file system in user space
// (FUSE), while this lives: what changes in `from` itself reaches `at`
// without the kernel seeing a change there, as on a network file system.
class FuseMount {
 public:
  FuseMount(const fs::path& from, const fs::path& at) : m_at(at) {
    constexpr long kFuseMagic = 0x65735546;
    const int status = run_program({"bindfs", from.string(), at.string()});
    struct statfs st {};
    m_mounted = status == 0;
    if (status != 0) {
      m_error = "bindfs " + from.string() + " " + at.string() +
                (status < 0 ? " could not be run (the bindfs package)" : " failed with status " + std::to_string(status)) +
                "; it needs /dev/fuse and root";
    } else if (::statfs(at.c_str(), &st) != 0 || st.f_type != kFuseMagic) {
      m_error = at.string() + " is not a FUSE mount after bindfs";
    }
  }
  ~FuseMount() {
    if (m_mounted) (void)run_program({"umount", "--lazy", m_at.string()});
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Empty when mounted, else why not.
  const std::string& error() const { return m_error; }

 private:
  fs::path m_at;
  bool m_mounted = false;
  std::string m_error;
};

// The real wall clock moved by `shift`.
class ShiftedClock final : public base::Clock {
 public:
  explicit ShiftedClock(std::chrono::seconds shift) : m_shift(shift) {}
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now() + m_shift; }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }

 private:
  std::chrono::seconds m_shift;
};

class LibraryIndexTest : public testing::HomeTest {
 protected:
  LibraryIndexTest() { fill_library(); }
};

// Each change is made after the index has answered once; its next answer
// must be what the files say, with no wait.
TEST_F(LibraryIndexTest, AnswersAsTheFilesAfterEachChange) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempHome&, LibraryIndex&)> change;
  };
  const fs::path outside = fs::temp_directory_path() / ("sorvalen-index-outside-" + std::to_string(::getpid()));
  const Case cases[] = {
      {"a meeting added", [](auto&, auto&) { save(kC, "Gama"); }},
      {"a title changed", [](auto&, auto&) { save(kA, "Alfa renomeada"); }},
      {"a record rewritten in place, same size",
       [](auto&, auto&) {
         auto r = make_record(kB, "Beta");
         r.title = "Bxta";
         overwrite(session::record_path(kB), r.to_pretty_json());
       }},
      {"a record deleted", [](auto&, auto&) { fs::remove(session::record_path(kB)); }},
      {"a record renamed to another id (its stored id no longer matches)",
       [](auto&, auto&) { fs::rename(session::record_path(kB), session::record_path(kC)); }},
      {"a record renamed into place",
       [](auto&, auto&) {
         auto r = make_record(kC, "Vinda de fora");
         overwrite(paths::notes_dir() / "incoming.tmp", r.to_pretty_json());
         fs::rename(paths::notes_dir() / "incoming.tmp", session::record_path(kC));
       }},
      {"a record broken in place", [](auto&, auto&) { overwrite(session::record_path(kA), "{\"id\":"); }},
      {"notes added", [](auto&, auto&) { ASSERT_TRUE(paths::write_atomic(notes_of(kB), "notas de beta")); }},
      {"notes edited in place, same size", [](auto&, auto&) { overwrite(notes_of(kA), "notas de alfA"); }},
      {"notes deleted", [](auto&, auto&) { fs::remove(notes_of(kA)); }},
      {"notes that are not UTF-8", [](auto&, auto&) { overwrite(notes_of(kA), "\xff\xfe"); }},
      {"files that are not records",
       [](auto&, auto&) {
         overwrite(paths::notes_dir() / "README.json", "{}");
         overwrite(paths::notes_dir() / (std::string(kA) + ".md"), "resumo");
       }},
      {"a record that is a link, its target changed after it was read",
       [&outside](auto&, LibraryIndex& index) {
         overwrite(outside, make_record(kC, "Ligada").to_pretty_json());
         fs::create_symlink(outside, session::record_path(kC));
         EXPECT_EQ(from_index(index), from_files());
         overwrite(outside, make_record(kC, "Ligada, mudou").to_pretty_json());
       }},
      {"the notes folder replaced",
       [](auto&, auto&) {
         fs::rename(paths::notes_dir(), paths::data_dir() / "notes.old");
         save(kC, "Nova pasta");
       }},
      {"the data folder replaced",
       [](const testing::TempHome& home, auto&) {
         fs::rename(home.data(), home.path() / "old-data");
         save(kB, "Outra biblioteca");
       }},
      {"the notes folder removed", [](auto&, auto&) { fs::remove_all(paths::notes_dir()); }},
  };
  // Watched, and as on a folder whose changes inotify does not see.
  for (const auto folder : {LibraryIndex::FolderWatch::WhenPossible, LibraryIndex::FolderWatch::Never}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(folder == LibraryIndex::FolderWatch::Never ? "unwatched" : "watched");
      testing::TempHome home;
      fill_library();
      LibraryIndex index(LibraryIndex::FileWatches::Yes, folder);
      ASSERT_EQ(from_index(index), from_files());
      EXPECT_EQ(index.watching(), folder == LibraryIndex::FolderWatch::WhenPossible);
      c.change(home, index);
      EXPECT_EQ(from_index(index), from_files());
      // And the answer after that, with nothing changed.
      EXPECT_EQ(from_index(index), from_files());
      std::error_code ec;
      fs::remove(outside, ec);
    }
  }
}

// Unwatched, a call reads again only the files whose status changed (the
// meetings of the others are the last call's); calls at once each answer the
// library as it is.
TEST_F(LibraryIndexTest, UnwatchedCallsReadOnlyWhatChanged) {
  LibraryIndex index(LibraryIndex::FileWatches::Yes, LibraryIndex::FolderWatch::Never);
  struct RealClockAfter {
    ~RealClockAfter() { base::set_clock(nullptr); }
  } real_clock_after;
  // Changed in the last seconds, the files are read again at each call …
  base::set_clock(std::make_shared<ShiftedClock>(std::chrono::minutes(-1)));
  auto first = index.meetings(WithNotes::Yes);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_FALSE(index.watching());
  auto again = index.meetings(WithNotes::Yes);
  EXPECT_NE(again->back(), first->back());
  // … and no longer once their change lies some seconds behind.
  base::set_clock(std::make_shared<ShiftedClock>(std::chrono::minutes(1)));
  auto settled = index.meetings(WithNotes::Yes);
  auto unchanged = index.meetings(WithNotes::No);
  EXPECT_EQ(unchanged, settled);  // nothing changed: the same answer
  EXPECT_EQ(unchanged->back(), settled->back());
  EXPECT_EQ(unchanged->front(), settled->front());
  EXPECT_EQ(unchanged->back()->private_notes, "notas de alfa");  // notes stay once asked for
  save(kB, "Beta mudou de tamanho");
  auto changed = index.meetings(WithNotes::No);
  EXPECT_EQ(changed->back(), settled->back());
  EXPECT_EQ(changed->front()->record.title, "Beta mudou de tamanho");
  base::set_clock(nullptr);

  save(kC, "Gama");
  std::vector<MeetingSnapshot> answers(4);
  {
    std::vector<std::jthread> calls;
    for (std::size_t i = 0; i < answers.size(); ++i)
      calls.emplace_back([&, i] { answers[i] = index.meetings(i % 2 ? WithNotes::Yes : WithNotes::No); });
  }
  for (const auto& answer : answers) {
    ASSERT_EQ(answer->size(), 3u);
    EXPECT_EQ(answer->front()->record.title, "Gama");
  }
  EXPECT_EQ(from_index(index), from_files());
}

// A file of `notes` with another name outside it changes through that name
// without an event on `notes`; the index answers as the files all the same.
TEST_F(LibraryIndexTest, FilesWithAnotherNameAnswerAsTheFiles) {
  enum class File { Record, Notes };
  enum class Linked { BeforeTheIndex, AfterTheIndex, AndUnlinkedAfterTheEdit };
  struct Case {
    const char* name;
    File file;
    Linked linked;
  };
  const Case cases[] = {
      {"a record linked before the index was made", File::Record, Linked::BeforeTheIndex},
      {"a record that gains a link after it was read", File::Record, Linked::AfterTheIndex},
      {"a record linked, edited and unlinked between two calls", File::Record, Linked::AndUnlinkedAfterTheEdit},
      {"notes linked before the index was made", File::Notes, Linked::BeforeTheIndex},
      {"notes that gain a link after they were read", File::Notes, Linked::AfterTheIndex},
      {"notes linked, edited and unlinked between two calls", File::Notes, Linked::AndUnlinkedAfterTheEdit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    fill_library();
    const fs::path file = c.file == File::Record ? session::record_path(kA) : notes_of(kA);
    const fs::path other = home.path() / "elsewhere" / "linked";
    fs::create_directories(other.parent_path());
    // In place through the other name; the same size each time but for the last.
    auto edit = [&](const std::string& text) {
      overwrite(other, c.file == File::Record ? make_record(kA, text).to_pretty_json() : text);
    };

    if (c.linked == Linked::BeforeTheIndex) fs::create_hard_link(file, other);
    LibraryIndex index;
    ASSERT_EQ(from_index(index), from_files());
    if (c.linked == Linked::AfterTheIndex) {
      fs::create_hard_link(file, other);
      EXPECT_EQ(from_index(index), from_files());
    }
    if (c.linked == Linked::AndUnlinkedAfterTheEdit) {
      fs::create_hard_link(file, other);
      edit("Alfa mudada por fora");
      fs::remove(other);
      EXPECT_EQ(from_index(index), from_files());
      continue;
    }
    for (const char* text : {"Alfa 1", "Alfa 2", "Alfa 3, mais longa"}) {
      edit(text);
      EXPECT_EQ(from_index(index), from_files());
    }
    EXPECT_EQ(from_index(index).back().first.title, c.file == File::Record ? "Alfa 3, mais longa" : "Alpha");
    EXPECT_EQ(from_index(index).back().second, c.file == File::Notes ? "Alfa 3, mais longa" : "notas de alfa");
  }
}

// Where files get no watch of their own (the system's limit of watches
// reached), each file is compared at every call: one that gains another name
// is still read as it is now.
TEST_F(LibraryIndexTest, WithoutWatchesOfTheirOwnFilesWithAnotherNameAnswerAsTheFiles) {
  for (const bool notes : {false, true}) {
    SCOPED_TRACE(notes ? "notes" : "record");
    testing::TempHome home;
    fill_library();
    const fs::path other = home.path() / "linked";
    LibraryIndex index(LibraryIndex::FileWatches::No);
    ASSERT_EQ(from_index(index), from_files());
    fs::create_hard_link(notes ? notes_of(kA) : session::record_path(kA), other);
    for (const char* text : {"Alfa 1", "Alfa 2", "Alfa 3, mais longa"}) {
      overwrite(other, notes ? text : make_record(kA, text).to_pretty_json());
      EXPECT_EQ(from_index(index), from_files());
    }
  }
}

TEST_F(LibraryIndexTest, FollowsTheHomeOfTheCall) {
  LibraryIndex index;
  ASSERT_EQ(from_index(index).size(), 2u);
  EXPECT_TRUE(index.watching());
  {
    testing::TempHome other;
    save(kC, "Outra casa");
    EXPECT_EQ(from_index(index), from_files());
    EXPECT_EQ(from_index(index).size(), 1u);
  }
  EXPECT_EQ(from_index(index), from_files());
  EXPECT_EQ(from_index(index).size(), 2u);
}

// A data folder on a file system whose changes can come from elsewhere (a
// network share written by another machine, a FUSE mount of a folder that
// changes behind it): no inotify event tells of them, so the listing and the
// search read the folder at every call there.
TEST_F(LibraryIndexTest, OnAFuseMountChangesMadeBehindItAreSeenAtTheNextCall) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& behind)> change;
    std::string title_of_a;
    std::size_t listed;
    std::size_t found_far;  // meetings that the search for "longe" finds
  };
  auto record_file = [](const fs::path& behind, const char* id) { return behind / "notes" / (std::string(id) + ".json"); };
  const Case cases[] = {
      {"a title changed in place",
       [&](const fs::path& behind) { overwrite(record_file(behind, kA), make_record(kA, "Alfa de longe").to_pretty_json()); },
       "Alfa de longe", 2, 1},
      {"a meeting added",
       [&](const fs::path& behind) { overwrite(record_file(behind, kC), make_record(kC, "Gama").to_pretty_json()); },
       "Alpha", 3, 0},
      {"notes edited in place",
       [](const fs::path& behind) { overwrite(behind / "notes" / (std::string(kA) + ".private.md"), "notas de longe"); },
       "Alpha", 2, 1},
      {"a meeting deleted", [&](const fs::path& behind) { fs::remove(record_file(behind, kB)); }, "Alpha", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const fs::path behind = home.path() / "behind";
    fs::create_directories(behind);
    fs::create_directories(home.data());
    FuseMount mount(behind, home.data());
    ASSERT_EQ(mount.error(), "") << "FUSE could not be mounted, so the listing on it was not tested";
    fill_library();  // through the mount
    LibraryIndex index;
    ASSERT_EQ(from_index(index), from_files());
    EXPECT_FALSE(index.watching());
    McpTools tools{AppHandle{}};
    auto listed = [&] {
      json::Value args = json::Value::object();
      auto r = tools.call("list_meetings", &args);
      return r && !r->is_error ? json::Value::parse(r->text) : json::Value();
    };
    auto found = [&](const std::string& keyword) {
      json::Value args{{"keywords", json::Value::array({keyword})}};
      auto r = tools.call("search_meetings", &args);
      return r && !r->is_error ? json::Value::parse(r->text)["total_count"].get<std::size_t>() : 99;
    };
    ASSERT_EQ(listed()["total_count"], 2);
    ASSERT_EQ(found("longe"), 0u);

    c.change(behind);
    EXPECT_EQ(from_index(index), from_files());
    EXPECT_EQ(index.meetings(WithNotes::No)->back()->record.title, c.title_of_a);
    const json::Value list = listed();
    EXPECT_EQ(list["total_count"], c.listed);
    EXPECT_EQ(list["meetings"].back()["title"], c.title_of_a);
    EXPECT_EQ(found("longe"), c.found_far);
  }
}

TEST_F(LibraryIndexTest, NotesAreReadOnlyWhenAskedAndKeptFreshAfter) {
  LibraryIndex index;
  auto listed = index.meetings(WithNotes::No);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_FALSE(listed->front()->private_notes);
  EXPECT_EQ(from_index(index), from_files());
  save(kA, "Alfa de novo");  // the record changes, its notes stay
  overwrite(notes_of(kB), "novas");
  EXPECT_EQ(from_index(index), from_files());
  EXPECT_EQ(index.meetings(WithNotes::No)->back()->private_notes, "notas de alfa");
}

TEST_F(LibraryIndexTest, SnapshotsStayAsTheyWereTaken) {
  LibraryIndex index;
  auto before = index.meetings(WithNotes::No);
  save(kA, "Alfa mudou");
  auto after = index.meetings(WithNotes::No);
  EXPECT_EQ(before->back()->record.title, "Alpha");
  EXPECT_EQ(after->back()->record.title, "Alfa mudou");
  // Nothing changed: the same snapshot again.
  EXPECT_EQ(index.meetings(WithNotes::No), after);
  EXPECT_GT(index.memory_bytes(), 0u);
}

}  // namespace
}  // namespace sorvalen::mcp
