/*
 * Drives the folder store through its public functions and checks both what they return and the
 * bytes they leave in folders.json. Tests fill that file either through create and save or as raw
 * bytes with put_file, which is how they reach contents the store would not write itself. Several
 * calls return an outcome beside the folder, so asking for something already true succeeds and the
 * outcome tells the difference. Expected messages depend on the Language object in scope, and
 * expected ids on a clock set before the first create.
 */
#include "store/folders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "base/events.h"
#include "store_fixture.h"

namespace sorvalen::folders {
namespace {

using testing::file_bytes;
using testing::FixedClock;
using testing::HomeTest;
using testing::Language;
using testing::put_file;
using testing::put_record;

class FoldersTest : public HomeTest {
 protected:
  // Expected ids spell out a date and time, so the zone is pinned to keep them the same on every
  // machine. tzset makes the C library pick up the changed variable.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The clock is set globally, so a fixed one must not carry over into the next test.
  void TearDown() override { base::set_clock(nullptr); }

  static std::string stored() { return file_bytes(paths::folders_file()); }
  // A refused title is reported as a non-fatal failure and yields an empty Folder, because gtest's
  // ASSERT macros cannot be used in a function that returns a value. The outcome is dropped: a
  // title that already exists passes here too.
  static Folder make(std::string_view title) {
    auto r = create(title, "");
    EXPECT_TRUE(r) << r.error().full();
    return r ? r->first : Folder{};
  }
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Lengths count characters, not bytes: 100 times "é" is 200 bytes and still fits. The description
// is measured before trimming, so 2 + 498 + 1 = 501 is refused although 498 would remain.
TEST_F(FoldersTest, ValidationTable) {
  struct Case {
    const char* name;
    std::string title;
    std::string description;
    std::string want;  // the stored title, or the Portuguese error
    std::string want_en;
  } cases[] = {
      {"spaces only", "   ", "", "O nome da pasta não pode ficar vazio.", "Folder name cannot be empty."},
      {"tabs and line feeds", "\t\n ", "", "O nome da pasta não pode ficar vazio.", "Folder name cannot be empty."},
      {"NBSP trimmed", "\u00A0Projeto\u00A0", "", "Projeto", "Projeto"},
      {"zero-width space kept", "\u200BZero", "", "\u200BZero", "\u200BZero"},
      {"100 two-byte letters", repeat("é", 100), "", repeat("é", 100), repeat("é", 100)},
      {"101 two-byte letters", repeat("é", 101), "", "O nome da pasta passa de 100 caracteres.",
       "Folder name exceeds 100 characters."},
      {"500-character description", "D1", std::string(500, 'd'), "D1", "D1"},
      {"501 with the spaces", "D2", "  " + std::string(498, 'd') + " ", "A descrição passa de 500 caracteres.",
       "Description exceeds 500 characters."},
      {"title message wins", "  ", std::string(501, 'd'), "O nome da pasta não pode ficar vazio.",
       "Folder name cannot be empty."},
  };
  // Both languages run against the same store, so the second pass over an accepted title finds the
  // folder made by the first. That still succeeds and returns the same title.
  for (const auto& c : cases) {
    for (bool english : {false, true}) {
      Language lang(english);
      auto r = create(c.title, c.description);
      const std::string& want = english ? c.want_en : c.want;
      // Neither branch needs to know which result was due: a title accepted by mistake is compared
      // with the error text and fails, and a wrong refusal is compared with the title.
      if (r) {
        EXPECT_EQ(r->first.title, want) << c.name;
      } else {
        EXPECT_EQ(r.error().full(), want) << c.name;
      }
    }
  }
  EXPECT_EQ(validate_description("  nota  ").value(), "nota");
}

TEST_F(FoldersTest, CreateMatchesTitlesByFullLowerCase) {
  // 1773480605 s is 2026-03-14 09:30:05 UTC; the remaining 123 ms end the id and become the
  // fraction of created_at.
  base::set_clock(std::make_shared<FixedClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(1773480605123))));
  auto first = create("  ÁRVORE ", "primeira");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, FolderOutcome::Created);
  EXPECT_EQ(first->first.id, "fld-20260314-093005-123");
  EXPECT_EQ(first->first.title, "ÁRVORE");
  EXPECT_EQ(first->first.description, "primeira");
  EXPECT_DOUBLE_EQ(first->first.created_at, 1773480605.123);
  const std::string before = stored();

  // The match returns the stored folder whole: neither the new spelling nor the new description
  // replaces the old one.
  auto again = create("árvore", "outra descrição");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, FolderOutcome::AlreadyExists);
  EXPECT_EQ(again->first, first->first);
  EXPECT_EQ(stored(), before);  // byte for byte

  // "İ" lower-cases to "i" + U+0307, not to "i".
  EXPECT_EQ(make("İ").title, "İ");
  EXPECT_EQ(create("i\u0307", "")->second, FolderOutcome::AlreadyExists);
  EXPECT_EQ(create("i", "")->second, FolderOutcome::Created);
  // Five creates, two of them matches, leave three folders.
  EXPECT_EQ(list().size(), 3u);
}

// The clock alone repeats ids (same millisecond, clock set back): each new id
// is moved past the ones already used.
TEST_F(FoldersTest, NewIdsAreUniqueAgainstExistingOnes) {
  // Starting at 999 ms makes the step to the next free id carry into the seconds: 05-999, then
  // 06-000, then 06-001.
  base::set_clock(std::make_shared<FixedClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(1773480605999))));
  const Folder a = make("A");
  const Folder b = make("B");
  const Folder c = make("C");
  EXPECT_EQ(a.id, "fld-20260314-093005-999");
  EXPECT_EQ(b.id, "fld-20260314-093006-000");
  EXPECT_EQ(c.id, "fld-20260314-093006-001");
  EXPECT_EQ(a.id.size(), 23u);
}

TEST_F(FoldersTest, FileFormatAndReadingRules) {
  // A missing file is an ordinary empty list, unlike an empty file, which counts as unreadable.
  EXPECT_TRUE(list().empty());
  Folder f = make("Clientes");
  // add_session refuses a session that has no record, so one is put in place first.
  put_record("20260314-093005-123");
  ASSERT_TRUE(add_session(f.id, "20260314-093005-123"));
  // The file keeps its own key order, two-space indent and no final line feed. created_at comes
  // from the running clock, so its expected text is built from the value.
  EXPECT_EQ(stored(), "[\n  {\n    \"id\": \"" + f.id +
                          "\",\n    \"title\": \"Clientes\",\n    \"description\": \"\",\n    \"created_at\": " +
                          json::compact(json::Value(f.created_at)) +
                          ",\n    \"session_ids\": [\n      \"20260314-093005-123\"\n    ]\n  }\n]");
  // The generic value sorts its keys instead, which puts created_at first.
  EXPECT_EQ(json::compact(f.to_value()).substr(0, 14), "{\"created_at\":");
  EXPECT_EQ(to_value(FolderOutcome::AlreadyInFolder), json::Value("already_in_folder"));

  // created_at is required on read: a non-finite value is never written as null.
  ASSERT_TRUE(save({Folder{"fld-n", "N", "", std::nan(""), {}}, Folder{"fld-i", "I", "", HUGE_VAL, {}}}));
  EXPECT_EQ(stored().find("null"), std::string::npos) << stored();
  ASSERT_EQ(list().size(), 2u);
  EXPECT_EQ(list()[0].created_at, 0.0);
  EXPECT_EQ(list()[1].created_at, std::numeric_limits<double>::max());

  // Unknown keys are skipped, a missing description or session list reads as empty, and space
  // after the array is accepted.
  put_file(paths::folders_file(), R"([{"id":"fld-1","title":"T","created_at":5,"extra":1}] )");
  auto folders = list();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].description, "");
  EXPECT_TRUE(folders[0].session_ids.empty());
  EXPECT_EQ(folders[0].created_at, 5.0);
}

// A folders.json that exists but does not read is not an empty list: every
// change refuses with a clear error and leaves the file exactly as it was.
TEST_F(FoldersTest, CorruptFileIsLeftUntouched) {
  // With the session present, add_session gets past its session check and has to fail on the file.
  put_record("20260314-093005-123");
  const char* corrupt[] = {
      R"([{"id":"fld-1","title":"T"}])",                       // no created_at
      R"([{"id":"fld-1","title":"T","created_at":1}] junk)",   // stray text
      R"([{"id":"fld-1","id":"fld-2","title":"T","created_at":1}])",
      "\xEF\xBB\xBF[]",                                        // byte-order mark
      "[{",
      "",
  };
  for (const char* bytes : corrupt) {
    put_file(paths::folders_file(), bytes);
    EXPECT_TRUE(list().empty()) << bytes;
    Language en(true);
    // Mapping each value away gives calls with different result types one common Status.
    std::vector<Status> results{
        create("Nova", "").map([](auto&&) {}),
        update("fld-1", "Outra", std::nullopt).map([](auto&&) {}),
        delete_folder("fld-1"),
        add_session("fld-1", "20260314-093005-123").map([](auto&&) {}),
        remove_session("fld-1", "20260314-093005-123").map([](auto&&) {}),
    };
    for (const auto& r : results) {
      ASSERT_FALSE(r) << bytes;
      EXPECT_EQ(r.error().message(), "folders.json is unreadable and was left unchanged.");
    }
    EXPECT_EQ(stored(), bytes);
  }
  Language pt(false);
  put_file(paths::folders_file(), "[{");
  EXPECT_EQ(create("Nova", "").error().message(), "O arquivo folders.json está ilegível e não foi alterado.");
}

// An operation that changes nothing never writes: the file keeps its own bytes.
TEST_F(FoldersTest, NothingWrittenWhenNothingChanged) {
  put_record("20260314-093005-123");
  // Written on one line, unlike the store's indented output, so even saving identical data would
  // change the bytes.
  const std::string hand_written =
      R"([{"id":"fld-1","title":"Clientes","description":"d","created_at":1,"session_ids":["20260314-093005-123"]}])";
  put_file(paths::folders_file(), hand_written);

  EXPECT_EQ(update("fld-1", "  Clientes ", "d")->title, "Clientes");
  EXPECT_EQ(add_session("fld-1", "20260314-093005-123")->first, FolderOutcome::AlreadyInFolder);
  // This session has no record, yet removal answers with an outcome rather than an error.
  EXPECT_EQ(remove_session("fld-1", "20260314-093005-999")->first, FolderOutcome::NotInFolder);
  EXPECT_EQ(create("CLIENTES", "x")->second, FolderOutcome::AlreadyExists);
  EXPECT_FALSE(delete_folder("fld-9"));
  EXPECT_EQ(stored(), hand_written);
}

TEST_F(FoldersTest, UpdateDeleteAndMembership) {
  Language pt(false);
  const Folder a = make("A");
  const Folder b = make("B");
  const std::string s1 = "20260314-093005-123";
  put_record(s1);

  // Validation comes before the folder lookup; the session check before both.
  EXPECT_EQ(update("fld-x", " ", std::nullopt).error().full(), "O nome da pasta não pode ficar vazio.");
  EXPECT_EQ(update("fld-x", "Z", std::nullopt).error().full(), "Pasta 'fld-x' não encontrada.");
  EXPECT_EQ(add_session("fld-x", "20260101-000000").error().full(), "Sessão '20260101-000000' não encontrada.");
  EXPECT_EQ(add_session("fld-x", s1).error().full(), "Pasta 'fld-x' não encontrada.");
  EXPECT_EQ(remove_session("fld-x", s1).error().full(), "Pasta 'fld-x' não encontrada.");
  {
    Language en(true);
    EXPECT_EQ(delete_folder("fld-x").error().full(), "Folder 'fld-x' not found.");
  }

  // Renaming to another folder's title is allowed; a description alone keeps the title.
  EXPECT_EQ(update(a.id, "B", std::nullopt)->title, "B");
  auto described = update(a.id, std::nullopt, "  sobre  ");
  EXPECT_EQ(described->title, "B");
  EXPECT_EQ(described->description, "sobre");

  auto added = add_session(b.id, s1);
  EXPECT_EQ(added->first, FolderOutcome::Added);
  EXPECT_EQ(added->second.session_ids, (std::vector<std::string>{s1}));

  // A hand-edited file may hold an id twice: removal takes every occurrence.
  auto folders = list();
  // add_session does not add an id twice, so the duplicate goes in through save, which takes the
  // list as given. Index 1 is folder b, as the list keeps creation order.
  folders[1].session_ids = {s1, "other", s1};
  ASSERT_TRUE(save(folders));
  auto removed = remove_session(b.id, s1);
  EXPECT_EQ(removed->first, FolderOutcome::Removed);
  EXPECT_EQ(removed->second.session_ids, (std::vector<std::string>{"other"}));
  EXPECT_EQ(remove_session(b.id, s1)->first, FolderOutcome::NotInFolder);

  ASSERT_TRUE(delete_folder(a.id));
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0].id, b.id);
  // Folders hold session ids alone: taking a session out leaves its record on disk.
  EXPECT_TRUE(std::filesystem::exists(paths::notes_dir() / (s1 + ".json")));
}

TEST_F(FoldersTest, EmittersSendTheirEvents) {
  std::vector<std::string> seen;
  // Each event becomes one string of name, payload and target, so a single comparison covers
  // content, order and count. The callback refers to the local vector and must be unset before
  // that goes away.
  events::set_emitter([&](std::string_view name, const nlohmann::json& payload, events::Target target) {
    seen.push_back(std::string(name) + " " + payload.dump() + (target == events::Target::All ? " all" : " main"));
  });
  commands::emit_folders_update();
  commands::emit_session_changed("20260314-093005-123");
  events::set_emitter(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"folders:update null all", "session:changed \"20260314-093005-123\" all"}));
}

}  // namespace
}  // namespace sorvalen::folders
