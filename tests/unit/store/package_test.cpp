#include "store/package.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "store/transcript.h"
#include "store_fixture.h"

namespace sorvalen::package {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::HomeTest;
using testing::Language;
using testing::put_file;
using testing::put_record;

constexpr std::string_view kId = "20260314-093005-123";
const std::string kRecord = R"({"id":"20260314-093005-123","title":"T","state":"done","started_at":1})";

class PackageTest : public HomeTest {
 protected:
  fs::path out(std::string_view name) const { return home.path() / std::string(name); }
  Result<MeetingPackage> read_text(std::string_view text) {
    put_file(out("in.sorv"), text);
    return read(out("in.sorv"));
  }
};

TEST_F(PackageTest, ExportThenReadRoundTrip) {
  put_record(kId);
  const std::string id(kId);
  put_file(paths::notes_dir() / (id + ".md"), "# Resumo");
  put_file(paths::notes_dir() / (id + ".private.md"), "privado");
  ASSERT_TRUE(transcribe::write_transcript(kId, {{1, 2.5, "Você", "voce", "Oi"}}));
  put_file(session::participants_path(kId), session::Participants{{"Ana"}, {{"Ana", 1, 2}}}.serialize());

  ASSERT_TRUE(export_meeting(kId, out("m.sorv")));
  const std::string bytes = file_bytes(out("m.sorv"));
  // Keys of a generic object come out in byte order, the embedded files' too.
  std::vector<std::size_t> at;
  for (const char* key : {"\"exported_at\"", "\"magic\"", "\"note_md\"", "\"participants\"", "\"private_notes\"",
                          "\"record\"", "\"segments\"", "\"version\""})
    at.push_back(bytes.find(key));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"channel\": \"voce\",\n      \"end\": 2.5"), std::string::npos) << bytes;
  EXPECT_NE(bytes.back(), '\n');

  auto pkg = read(out("m.sorv"));
  ASSERT_TRUE(pkg) << pkg.error().full();
  EXPECT_EQ(pkg->record, session::load_record(kId).value());
  EXPECT_EQ(pkg->value["note_md"], "# Resumo");
  EXPECT_EQ(pkg->value["private_notes"], "privado");
  EXPECT_EQ(session::Segment::list_from_value(pkg->value["segments"]).value(),
            session::load_segments(kId));
  EXPECT_EQ(session::Participants::from_value(pkg->value["participants"]).value(),
            session::read_participants(kId).value());
  EXPECT_EQ(pkg->value["version"], 1);
}

TEST_F(PackageTest, RecordOnlySessionAndInvalidEmbeddedFiles) {
  put_record(kId);
  ASSERT_TRUE(export_meeting(kId, out("a.sorv")));
  auto pkg = read(out("a.sorv"));
  ASSERT_TRUE(pkg);
  EXPECT_EQ(pkg->value["note_md"], "");
  EXPECT_EQ(pkg->value["private_notes"], "");
  EXPECT_EQ(pkg->value["segments"], json::Value::array());
  EXPECT_TRUE(pkg->value["participants"].is_null());

  // Invalid JSON gives the empty array; valid JSON that is no segment list goes as it is.
  put_file(paths::transcripts_dir() / (std::string(kId) + ".json"), "[{");
  ASSERT_TRUE(export_meeting(kId, out("b.sorv")));
  EXPECT_EQ(read(out("b.sorv"))->value["segments"], json::Value::array());
  put_file(paths::transcripts_dir() / (std::string(kId) + ".json"), R"({"not":"segments","n":3})");
  ASSERT_TRUE(export_meeting(kId, out("c.sorv")));
  EXPECT_EQ(read(out("c.sorv"))->value["segments"], json::Value::parse(R"({"n":3,"not":"segments"})"));
}

TEST_F(PackageTest, ExportFailuresKeepTheUsersFile) {
  put_file(out("keep.sorv"), "the user's old file");
  EXPECT_FALSE(export_meeting(kId, out("keep.sorv")));  // no such session
  EXPECT_EQ(file_bytes(out("keep.sorv")), "the user's old file");

  put_record(kId);
  EXPECT_FALSE(export_meeting(kId, out("missing-folder") / "x.sorv"));
  EXPECT_FALSE(fs::exists(out("missing-folder")));

  // A write that fails half-way (the file-size limit stands in for a full disk)
  // leaves the existing file as it was and no temporary beside it.
  put_file(paths::notes_dir() / (std::string(kId) + ".md"), std::string(8192, 'n'));
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = export_meeting(kId, out("keep.sorv"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(r);
  EXPECT_EQ(file_bytes(out("keep.sorv")), "the user's old file");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(home.path())) entries += e.path().filename() != ".sorvalen";
  EXPECT_EQ(entries, 1u);
}

TEST_F(PackageTest, MalformedPackagesInBothLanguages) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string name;
    std::string text;
    std::string pt;  // empty: accepted
    std::string en;
  } cases[] = {
      {"not JSON", "{", "Arquivo .sorv inválido.", "Invalid .sorv file."},
      {"duplicate key", R"({"magic":"sorvalen.meeting","magic":"x"})", "Arquivo .sorv inválido.", "Invalid .sorv file."},
      {"nested too deep", R"({"magic":"sorvalen.meeting","x":)" + deep + "}", "Arquivo .sorv aninhado demais.",
       "The .sorv file is nested too deeply."},
      {"array", "[]", "Isso não é um pacote Sorvalen.", "This is not a Sorvalen package."},
      {"empty object", "{}", "Isso não é um pacote Sorvalen.", "This is not a Sorvalen package."},
      {"magic case", R"({"magic":"Sorvalen.Meeting","record":)" + kRecord + "}", "Isso não é um pacote Sorvalen.",
       "This is not a Sorvalen package."},
      {"magic not a string", R"({"magic":1})", "Isso não é um pacote Sorvalen.", "This is not a Sorvalen package."},
      {"version 2", R"({"magic":"sorvalen.meeting","version":2})", "Pacote feito por uma versão mais nova do Sorvalen.",
       "Package was made by a newer version of Sorvalen."},
      {"no record", R"({"magic":"sorvalen.meeting","version":1})", "Pacote sem reunião.", "Package has no meeting."},
      {"null record", R"({"magic":"sorvalen.meeting","record":null})", "Reunião do pacote ilegível.",
       "Unreadable meeting in package."},
      {"record without started_at", R"({"magic":"sorvalen.meeting","record":{"id":"20260314-093005-123","title":"T","state":"done"}})",
       "Reunião do pacote ilegível.", "Unreadable meeting in package."},
      {"record id not a session id", R"({"magic":"sorvalen.meeting","record":{"id":"../x","title":"T","state":"done","started_at":1}})",
       "Reunião do pacote ilegível.", "Unreadable meeting in package."},
      {"version 1.0", R"({"magic":"sorvalen.meeting","version":1.0,"record":)" + kRecord + "}", "", ""},
      {"version \"2\"", R"({"magic":"sorvalen.meeting","version":"2","record":)" + kRecord + "}", "", ""},
      {"no version, extra keys", R"({"magic":"sorvalen.meeting","record":{"id":"20260314-093005-123","title":"T","state":"done","started_at":1,"x":[1]}})",
       "", ""},
      {"array-form record", R"({"magic":"sorvalen.meeting","record":["20260314-093005-123","T","error",1]})", "", ""},
  };
  for (const auto& c : cases) {
    for (bool english : {false, true}) {
      Language lang(english);
      auto r = read_text(c.text);
      const std::string& want = english ? c.en : c.pt;
      if (want.empty()) {
        EXPECT_TRUE(r) << c.name << ": " << r.error().full();
        if (r) {
          EXPECT_EQ(r->record.id, kId);
        }
      } else {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().full(), want) << c.name;
      }
    }
  }
}

// A package well within the byte cap can still hold millions of tiny values,
// each costing far more memory than its bytes: the reader counts them.
TEST_F(PackageTest, ValueCap) {
  auto package_with = [](std::size_t values) {
    // The object, magic, record (itself and its four fields) and segments
    // are 8 values; the rest are empty objects in `segments`.
    std::string text = R"({"magic":"sorvalen.meeting","record":{"id":"20260314-093005-123","title":"T","state":"done","started_at":1},"segments":[)";
    for (std::size_t i = 8; i < values; ++i) text += i > 8 ? ",{}" : "{}";
    return text + "]}";
  };
  auto at_cap = read_text(package_with(kMaxPackageValues));
  ASSERT_TRUE(at_cap) << at_cap.error().full();
  EXPECT_EQ(at_cap->value["segments"].size(), kMaxPackageValues - 8);
  for (bool english : {false, true}) {
    Language lang(english);
    auto over = read_text(package_with(kMaxPackageValues + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().full(), english ? "The .sorv file is too large (over 1,000,000 values)."
                                           : "Arquivo .sorv grande demais (mais de 1.000.000 valores).");
  }
}

// The temporary file of an export has a short name: a package name near the
// file-name limit can be written.
TEST_F(PackageTest, ExportToALongFileName) {
  put_record(kId);
  const long name_max = ::pathconf(home.path().c_str(), _PC_NAME_MAX);
  const fs::path target = out(std::string(static_cast<std::size_t>(name_max - 5), 'm') + ".sorv");
  auto r = export_meeting(kId, target);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(read(target));
  EXPECT_EQ(read(target)->record.id, kId);
}

json::Value full_package() {
  return json::Value::parse(std::string(R"({"magic":"sorvalen.meeting","version":1,"note_md":"# Resumo",)") +
                            R"("private_notes":"privado","participants":{"roster":["Ana"],"speaking":[]},)" +
                            R"("segments":[{"start":0,"end":1,"speaker":"Ana","channel":"outros","text":"oi"}],)" +
                            R"("record":{"id":"20260314-093005-123","title":"T","state":"error","started_at":0,)" +
                            R"("error":"falhou","progress":"50%"}})");
}

std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) names.push_back(fs::relative(it->path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(PackageTest, ImportWritesEveryFileAndTheRecordLast) {
  MeetingPackage pkg{full_package(), *session::SessionRecord::from_value(full_package()["record"])};
  auto record = import_meeting(pkg);
  ASSERT_TRUE(record) << record.error().full();
  const std::string id = record->id;
  EXPECT_EQ(id.substr(15), "-000");
  EXPECT_EQ(record->state, session::SessionState::Done);
  EXPECT_EQ(record->error, std::nullopt);
  EXPECT_EQ(record->progress, "");
  EXPECT_EQ(session::load_record(id).value(), *record);
  EXPECT_EQ(files_under(paths::data_dir()),
            (std::vector<std::string>{"notes/" + id + ".json", "notes/" + id + ".md", "notes/" + id + ".private.md",
                                      "transcripts/" + id + ".json", "transcripts/" + id + ".participants.json",
                                      "transcripts/" + id + ".txt"}));
  EXPECT_EQ(file_bytes(session::summary_note_path(id)), "# Resumo");
  EXPECT_EQ(session::read_participants(id)->roster, std::vector<std::string>{"Ana"});
  EXPECT_EQ(import_meeting(pkg)->id.substr(15), "-001");
}

// A write that fails half-way leaves no meeting behind: not the record (it
// is written last) and none of the files written before the failure.
TEST_F(PackageTest, FailedImportRemovesWhatItWrote) {
  json::Value value = full_package();
  value["record"]["title"] = std::string(8192, 't');  // the record is the largest file
  MeetingPackage pkg{value, *session::SessionRecord::from_value(value["record"])};
  // A first import tells the id this package gets; its files are then removed.
  const std::string id = import_meeting(pkg).value().id;
  fs::remove_all(paths::notes_dir());
  fs::remove_all(paths::transcripts_dir());

  struct Case {
    std::string step;
    fs::path in_the_way;  // a folder where the step's file goes; empty: the write runs out of room
  } cases[] = {
      {"summary note", session::summary_note_path(id)},
      {"private notes", session::private_notes_path(id)},
      {"transcript text", session::transcript_text_path(id)},
      {"segments", session::segments_path(id)},
      {"participants", session::participants_path(id)},
      {"record", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Result<session::SessionRecord> r = fail("not run");
    if (!c.in_the_way.empty()) {
      fs::create_directories(c.in_the_way);
      r = import_meeting(pkg);
      fs::remove(c.in_the_way);
    } else {
      // A file-size limit (it holds for root too) lets every file but the record through.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit old{};
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit small = old;
      small.rlim_cur = 4096;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      r = import_meeting(pkg);
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, SIG_DFL);
    }
    ASSERT_FALSE(r) << r->id;
    EXPECT_FALSE(r.error().message().empty());
    EXPECT_EQ(files_under(paths::data_dir()), std::vector<std::string>{});
    EXPECT_TRUE(session::list_records().empty());
  }
  // With nothing in the way the same package imports under the same id.
  EXPECT_EQ(import_meeting(pkg).value().id, id);
}

TEST_F(PackageTest, SizeCapAndUnreadableFile) {
  // One byte over the cap, as a sparse file: refused without being parsed.
  put_file(out("big.sorv"), "");
  fs::resize_file(out("big.sorv"), kMaxPackageBytes + 1);
  {
    Language pt(false);
    EXPECT_EQ(read(out("big.sorv")).error().full(), "Arquivo .sorv grande demais (mais de 64 MiB).");
  }
  Language en(true);
  EXPECT_EQ(read(out("big.sorv")).error().full(), "The .sorv file is too large (over 64 MiB).");

  // Exactly at the cap it is read (and found not to be JSON).
  fs::resize_file(out("big.sorv"), kMaxPackageBytes);
  EXPECT_EQ(read(out("big.sorv")).error().full(), "Invalid .sorv file.");

  auto missing = read(out("none.sorv"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), Error::from_errno(ENOENT).full());
}

TEST_F(PackageTest, OnlyRegularFilesAreReadAndNothingBlocks) {
  Language en(true);
  // A FIFO with no writer would block an ordinary open for ever.
  ASSERT_EQ(::mkfifo(out("pipe.sorv").c_str(), 0600), 0);
  fs::create_directory(out("folder.sorv"));
  for (const char* name : {"pipe.sorv", "folder.sorv"})
    EXPECT_EQ(read(out(name)).error().full(), "This is not a regular file.") << name;
  EXPECT_EQ(read("/dev/null").error().full(), "This is not a regular file.");
  {
    Language pt(false);
    EXPECT_EQ(read(out("pipe.sorv")).error().full(), "Isso não é um arquivo comum.");
  }
  // A link to a regular package is followed and read.
  put_record(kId);
  ASSERT_TRUE(export_meeting(kId, out("real.sorv")));
  fs::create_symlink(out("real.sorv"), out("link.sorv"));
  EXPECT_TRUE(read(out("link.sorv")));
}

// A path that ends in "/", "/." or "/.." names a folder: refused before the
// file system is asked, as no package, whatever is (or is not) at the path
// without it.
TEST_F(PackageTest, APathEndingInASlashIsNoPackage) {
  put_record(kId);
  ASSERT_TRUE(export_meeting(kId, out("real.sorv")));
  fs::create_directory(out("folder.sorv"));
  for (const char* name : {"real.sorv/", "folder.sorv/", "none.sorv/", "real.sorv//", "real.sorv/.", "real.sorv/./",
                           "real.sorv/..", "folder.sorv/.", "none.sorv/."}) {
    for (bool english : {false, true}) {
      Language lang(english);
      auto r = read(out(name));
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().full(), english ? "This is not a Sorvalen package." : "Isso não é um pacote Sorvalen.")
          << name;
    }
  }
  EXPECT_TRUE(read(out("real.sorv")));
  EXPECT_TRUE(read(out("folder.sorv/../real.sorv")));  // a "." or ".." inside the path is the file system's
}

TEST_F(PackageTest, StartsOutsideFourDigitYearsImportUnderAClockId) {
  Language en(true);
  struct Case {
    double started_at;
    bool kept;  // the id carries the start time
  };
  const Case cases[] = {
      {253402210800.0, true},   // 9999-12-31, well inside the last four-digit year
      {253402300800.0 + 2 * 86400.0, false},  // 10000-01-03 UTC, 10000 in every time zone
      {253402300800.0 * 4, false},
      {-62167219200.0 - 86400.0 * 400, false},  // before year 0
  };
  for (const auto& c : cases) {
    json::Value value = json::Value::object();
    value["magic"] = "sorvalen.meeting";
    value["record"] = {{"id", std::string(kId)}, {"title", "T"}, {"state", "done"}, {"started_at", c.started_at}};
    MeetingPackage pkg{value, *session::SessionRecord::from_value(value["record"])};
    auto record = import_meeting(pkg);
    ASSERT_TRUE(record) << c.started_at << ": " << record.error().full();
    EXPECT_TRUE(paths::is_session_id(record->id)) << record->id;
    EXPECT_EQ(record->id.substr(0, 4) == "9999", c.kept) << record->id;
    EXPECT_EQ(record->started_at, c.started_at);
  }
}

}  // namespace
}  // namespace sorvalen::package
