/*
 * Pins down how session records are written, read, listed and retitled, and how a session's
 * channel recordings are found. Tests that touch the disk run on a temporary home and compare
 * exact bytes or error texts. The reading rules are checked on text alone, with the same input put
 * through deserialize, read_fast and, for failing cases that still parse, from_value. full_record
 * supplies a filled-in record to start from, and write_raw plants files without going through
 * save_record.
 */
#include "store/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "base/paths.h"
#include "base/texts.h"
#include "support/temp_home.h"

namespace sorvalen {
namespace {

namespace fs = std::filesystem;
using session::SessionRecord;
using session::SessionState;
using testing::HomeTest;

// The values exercise the formatting: a whole 3600 that must be written as 3600.0, fractions, a
// non-ASCII title, and a summary with a newline and quotes that need escaping. error stays empty
// to give a null.
SessionRecord full_record() {
  SessionRecord r;
  r.id = "20260314-093005-123";
  r.title = "Reunião - 14/03";
  r.state = SessionState::Done;
  r.started_at = 1773480605.123;
  r.ended_at = 1773484205.5;
  r.duration_seconds = 3600;
  r.has_summary = true;
  r.summary_backend = "api";
  r.summary = "# Resumo\n\"ok\"";
  r.error = std::nullopt;
  r.progress = "Pronto.";
  return r;
}

// Goes around save_record, so a test can store text or names that it would refuse. A failed ASSERT
// returns from this helper only, not from the calling test.
void write_raw(const fs::path& p, const std::string& bytes) { ASSERT_TRUE(paths::write_atomic(p, bytes)); }

// Every file below the temporary HOME, for "touches nothing" checks.
std::set<std::string> tree(const fs::path& root) {
  // Collects paths, directories included, but no contents: a file changed in place leaves the set
  // equal, so contents need a check of their own.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().string());
  return out;
}

class SessionTest : public HomeTest {};

TEST_F(SessionTest, RecordFileFormAndRoundTrip) {
  const SessionRecord r = full_record();
  ASSERT_TRUE(session::save_record(r));
  // The file form has the keys in the record's own order, two spaces of indent, a decimal point in
  // whole doubles, null for empty optionals and no newline at the end.
  const std::string expected =
      "{\n"
      "  \"id\": \"20260314-093005-123\",\n"
      "  \"title\": \"Reunião - 14/03\",\n"
      "  \"state\": \"done\",\n"
      "  \"started_at\": 1773480605.123,\n"
      "  \"ended_at\": 1773484205.5,\n"
      "  \"duration_seconds\": 3600.0,\n"
      "  \"has_summary\": true,\n"
      "  \"summary_backend\": \"api\",\n"
      "  \"summary\": \"# Resumo\\n\\\"ok\\\"\",\n"
      "  \"error\": null,\n"
      "  \"progress\": \"Pronto.\"\n"
      "}";
  EXPECT_EQ(*paths::read_file(home.data() / "notes" / "20260314-093005-123.json"), expected);
  auto back = session::load_record(r.id);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, r);

  EXPECT_EQ(r.serialize(),
            R"({"id":"20260314-093005-123","title":"Reunião - 14/03","state":"done","started_at":1773480605.123,)"
            R"("ended_at":1773484205.5,"duration_seconds":3600.0,"has_summary":true,"summary_backend":"api",)"
            R"("summary":"# Resumo\n\"ok\"","error":null,"progress":"Pronto."})");
  // The value form sorts its keys by name, so duration_seconds comes first here while serialize
  // above begins with id. Reading does not depend on the order: both forms give back an equal
  // record.
  EXPECT_EQ(json::compact(r.to_value()),
            R"({"duration_seconds":3600.0,"ended_at":1773484205.5,"error":null,"has_summary":true,)"
            R"("id":"20260314-093005-123","progress":"Pronto.","started_at":1773480605.123,"state":"done",)"
            R"("summary":"# Resumo\n\"ok\"","summary_backend":"api","title":"Reunião - 14/03"})");
  EXPECT_EQ(*SessionRecord::from_value(r.to_value()), r);
  EXPECT_EQ(*SessionRecord::deserialize(r.serialize()), r);
}

TEST_F(SessionTest, MinimalRecordReadsDefaultsAndSavesEveryKey) {
  write_raw(home.data() / "notes" / "20260314-093005.json",
            R"({"id":"20260314-093005","title":"","state":"recording","started_at":1773480605,"x":[1]})");
  auto r = session::load_record("20260314-093005");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->started_at, 1773480605.0);
  EXPECT_EQ(r->ended_at, std::nullopt);
  EXPECT_EQ(r->duration_seconds, 0.0);
  EXPECT_FALSE(r->has_summary);
  EXPECT_EQ(r->summary_backend, std::nullopt);
  EXPECT_EQ(r->progress, "");
  // Saving spells out the defaults, so the file grows to eleven keys, and the unknown x is
  // dropped.
  ASSERT_TRUE(session::save_record(*r));
  EXPECT_EQ(*paths::read_file(home.data() / "notes" / "20260314-093005.json"),
            "{\n  \"id\": \"20260314-093005\",\n  \"title\": \"\",\n  \"state\": \"recording\",\n"
            "  \"started_at\": 1773480605.0,\n  \"ended_at\": null,\n  \"duration_seconds\": 0.0,\n"
            "  \"has_summary\": false,\n  \"summary_backend\": null,\n  \"summary\": null,\n"
            "  \"error\": null,\n  \"progress\": \"\"\n}");
}

TEST(SessionRecordText, ReadingRules) {
  const std::string head = R"("id":"20260314-093005-123","title":"t",)";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // A record may also be an array in field order: four elements are enough since the other seven
  // have defaults, while three or twelve fail. Null is accepted for optional fields such as
  // ended_at, but not for those that merely have a default, such as progress. A state may be a
  // name or a map of one name to null; a second key or another value makes it an error. Integers
  // pass as doubles, strings do not.
  const Case cases[] = {
      {"{" + head + R"("state":"done","started_at":1.5})", ""},
      {"{" + head + R"("state":{"error":null},"started_at":1})", ""},
      {"{" + head + R"("state":"done","started_at":1,"ended_at":null,"summary":null,"error":null})", ""},
      {R"(["20260314-093005-123","t","done",1.5,null,2,true,null,null,null,"p"])", ""},
      {R"(["20260314-093005-123","t","done",1.5])", ""},
      {R"(["20260314-093005-123","t","done"])", "invalid length 3, expected struct SessionRecord with 11 elements"},
      {"{" + head + R"("state":"Done","started_at":1})",
       "field `state`: unknown variant `Done`, expected one of `idle`, `recording`, `processing`, `done`, `error`"},
      {"{" + head + R"("state":"done"})", "missing field `started_at`"},
      {"{" + head + R"("state":"done","started_at":null})", "field `started_at`: invalid type: null, expected f64"},
      {"{" + head + R"("state":"done","started_at":1,"duration_seconds":null})",
       "field `duration_seconds`: invalid type: null, expected f64"},
      {"{" + head + R"("state":"done","started_at":1,"has_summary":null})",
       "field `has_summary`: invalid type: null, expected a boolean"},
      {"{" + head + R"("state":"done","started_at":1,"progress":null})",
       "field `progress`: invalid type: null, expected a string"},
      {"{" + head + R"("state":"done","started_at":"1"})",
       "field `started_at`: invalid type: string \"1\", expected f64"},
      {"{" + head + R"("title":"u","state":"done","started_at":1})", "duplicate field `title`"},
      {"\xEF\xBB\xBF{" + head + R"("state":"done","started_at":1})", "unexpected byte-order mark at the start of the JSON text"},
      // Unknown keys are skipped whatever they hold; repeats count at any depth.
      {"{" + head + R"("x":{"state":null,"a":[{"b":1}]},"state":"done","started_at":1})", ""},
      {"{" + head + R"("x":{"a":1,"a":2},"state":"done","started_at":1})", "duplicate field `a`"},
      {"{" + head + R"("state":{"done":null,"error":null},"started_at":1})", "field `state`: invalid type: map, expected enum SessionState"},
      {"{" + head + R"("state":{"done":1},"started_at":1})", "field `state`: invalid type: map, expected enum SessionState"},
      {"{" + head + R"("state":{"done":{}},"started_at":1})", "field `state`: invalid type: map, expected enum SessionState"},
      {"{" + head + R"("state":["done"],"started_at":1})", "field `state`: invalid type: sequence, expected enum SessionState"},
      {"{" + head + R"("state":"done","started_at":1,"ended_at":true})", "field `ended_at`: invalid type: boolean `true`, expected f64"},
      {"{" + head + R"("state":"done","started_at":-2e3,"ended_at":7,"duration_seconds":5,"has_summary":false,"summary_backend":"b","summary":"s","error":"e","progress":"p"})", ""},
      {R"(["20260314-093005-123","t",{"idle":null},1.5,null,2,true,null,null,null,"p",[]])", "invalid length 12, expected struct SessionRecord with 11 elements"},
      {R"(["20260314-093005-123","t","done",1.5,null,2,true,null,null,null,"p",1])", "invalid length 12, expected struct SessionRecord with 11 elements"},
      {R"(["20260314-093005-123",{"t":null},"done",1.5])", "field `title`: invalid type: map, expected a string"},
      {R"("20260314-093005-123")", "invalid type: string \"20260314-093005-123\", expected struct SessionRecord"},
      {"[" + std::string(200, '[') + std::string(200, ']') + "]", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto got = SessionRecord::deserialize(c.text);
    // The reader for listing gives the same outcome.
    auto fast = SessionRecord::read_fast(c.text);
    // For read_fast just the outcome and the record are compared; its error text may differ from
    // that of deserialize.
    EXPECT_EQ(fast.has_value(), got.has_value()) << c.text;
    if (fast && got) {
      EXPECT_TRUE(*fast == *got) << c.text;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().full();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().full(), c.error);
      // The value form follows the same rules.
      if (auto v = json::parse_strict(c.text)) {
        // Texts that parse_strict itself rejects have no value to try. The reason for the failure
        // is not compared here.
        EXPECT_FALSE(SessionRecord::from_value(*v)) << c.text;
      }
    }
  }
  EXPECT_EQ(*session::state_from_name("processing"), SessionState::Processing);
  EXPECT_FALSE(session::state_from_name("Processing"));
  EXPECT_EQ(session::to_value(SessionState::Idle), json::Value("idle"));
}

TEST_F(SessionTest, NonFiniteNumbersNeverReachTheFileAsNullWhereRequired) {
  SessionRecord r = full_record();
  // ended_at is optional, so NaN can go to the file as null and come back as empty.
  r.ended_at = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(session::save_record(r));
  auto back = session::load_record(r.id);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->ended_at, std::nullopt);

  const fs::path file = home.data() / "notes" / (r.id + ".json");
  const std::string before = *paths::read_file(file);
  struct Case {
    double started_at;
    double duration_seconds;
    std::string error;
  };
  // Reading does not accept null for started_at or duration_seconds, so a record that would need
  // null there is refused. The bad records share the id of the good one, and its file has to stay
  // byte for byte as it was.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), 1, "`started_at` não é um número finito"},
      {std::numeric_limits<double>::infinity(), 1, "`started_at` não é um número finito"},
      {1, -std::numeric_limits<double>::infinity(), "`duration_seconds` não é um número finito"},
  };
  for (const auto& c : cases) {
    SessionRecord bad = full_record();
    bad.started_at = c.started_at;
    bad.duration_seconds = c.duration_seconds;
    auto saved = session::save_record(bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full(), c.error);
    EXPECT_EQ(*paths::read_file(file), before);
  }
}

TEST_F(SessionTest, ListIsNewestFirstAndSkipsWhatIsNotARecord) {
  // The start time is the same in each record, so it cannot decide the order of the list.
  auto rec = [](std::string id) {
    SessionRecord r;
    r.id = std::move(id);
    r.title = r.id;
    r.state = SessionState::Done;
    r.started_at = 1;
    return r;
  };
  for (const char* id : {"20260314-093005-123", "20260314-093005-623", "20260315-080000-000", "20260314-093005"})
    ASSERT_TRUE(session::save_record(rec(id)));
  const fs::path notes = home.data() / "notes";
  // From here on each planted file falls short of being a record in its own way: wrong extension,
  // empty id, an id of the wrong shape, .json in capitals, an unknown state name, a stored id that
  // is not the file's, and a directory in place of a file.
  write_raw(notes / "20260314-093005-123.md", "# resumo");
  write_raw(notes / "20260314-093005-123.private.md", "notas");
  write_raw(notes / ".json", rec("20260101-000000").to_pretty_json());
  write_raw(notes / "X.private.json", rec("X.private").to_pretty_json());
  write_raw(notes / "20260316-000000.JSON", rec("20260316-000000").to_pretty_json());
  write_raw(notes / "20260317-000000.json", R"({"id":"20260317-000000","title":"","state":"Done","started_at":1})");
  // Stored id differs from the file name: unreadable.
  write_raw(notes / "20260318-000000.json", rec("20260314-093005-123").to_pretty_json());
  fs::create_directory(notes / "20260319-000000.json");

  std::vector<std::string> ids;
  for (const auto& r : session::list_records()) ids.push_back(r.id);
  // This is the order of descending file names. The dot in 20260314-093005.json sorts after the
  // hyphen in 20260314-093005-623.json, so the shorter id comes before its longer neighbours;
  // sorting the bare ids the same way would put it last.
  EXPECT_EQ(ids, (std::vector<std::string>{"20260315-080000-000", "20260314-093005", "20260314-093005-623",
                                           "20260314-093005-123"}));
  EXPECT_FALSE(session::load_record("20260318-000000"));
}

TEST_F(SessionTest, ListWithoutNotesFolderIsEmpty) { EXPECT_TRUE(session::list_records().empty()); }

TEST_F(SessionTest, UpdateTitleChangesOnlyTheTitle) {
  SessionRecord r = full_record();
  ASSERT_TRUE(session::save_record(r));
  // Two spaces are accepted as a title and stored as given, without trimming or a fallback.
  auto updated = session::update_title(r.id, "  ");
  ASSERT_TRUE(updated);
  r.title = "  ";
  EXPECT_EQ(*updated, r);
  EXPECT_EQ(*session::load_record(r.id), r);

  auto missing = session::update_title("20200101-000000", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "Sessão '20200101-000000' não encontrada.");
  // The message language follows this flag at the time of the call. The id below has a leading
  // space, and the message quotes it untrimmed.
  UI_ENGLISH = true;
  EXPECT_EQ(session::update_title(" 20200101-000000", "x").error().full(), "Session ' 20200101-000000' not found.");
  // The flag is global; later tests that expect Portuguese would fail if it stayed set.
  UI_ENGLISH = false;
}

TEST_F(SessionTest, ChannelWavsNeedMoreThan1024Bytes) {
  const std::string id = "20260314-093005-123";
  const fs::path rec = home.data() / "recordings";
  // 1024 bytes fall just short and 1025 pass, so only outros is listed.
  write_raw(rec / (id + "_voce.wav"), std::string(1024, 'x'));
  write_raw(rec / (id + "_outros.wav"), std::string(1025, 'x'));
  EXPECT_EQ(session::channel_wavs(id),
            (std::vector<session::ChannelAudio>{{"outros", rec / (id + "_outros.wav")}}));

  // Links are followed here, unlike in the usage count and the prune: the 2048 bytes of the target
  // decide, and a dangling link counts as no recording.
  write_raw(rec / "big.wav", std::string(2048, 'x'));
  fs::remove(rec / (id + "_voce.wav"));
  fs::create_symlink(rec / "big.wav", rec / (id + "_voce.wav"));
  fs::create_symlink(rec / "nowhere.wav", rec / "20260314-093005-124_voce.wav");
  auto both = session::channel_wavs(id);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].name, "voce");
  EXPECT_EQ(both[1].name, "outros");
  EXPECT_TRUE(session::channel_wavs("20260314-093005-124").empty());
}

TEST_F(SessionTest, HostileIdsTouchNothing) {
  // Files that each hostile id would name if it reached the file system.
  SessionRecord bait = full_record();
  // The bait is a well-formed record, so a bad id that reached it would find something readable.
  // From the notes folder, ../x leads to this file.
  write_raw(home.data() / "x.json", bait.to_pretty_json());
  write_raw(home.data() / "notes" / "X.private.json", bait.to_pretty_json());
  write_raw(home.data() / "recordings" / "X.private_voce.wav", std::string(4096, 'x'));
  write_raw(home.data() / "recordings" / "a" / "b_voce.wav", std::string(4096, 'x'));
  const auto before = tree(home.path());

  // The length argument keeps the zero byte and the y; a plain C string would end after x.
  for (const std::string& id : std::vector<std::string>{"../x", "a/b", "..", ".", "", std::string("x\0y", 3), "X.private",
                               "20260314-093005-123/..", "20260314-093005-123.private"}) {
    auto loaded = session::load_record(id);
    ASSERT_FALSE(loaded) << id;
    auto titled = session::update_title(id, "t");
    ASSERT_FALSE(titled) << id;
    // A malformed id gives the same message as one that is merely absent, whereas saving calls the
    // id invalid.
    EXPECT_EQ(titled.error().full(), "Sessão '" + id + "' não encontrada.");
    EXPECT_TRUE(session::channel_wavs(id).empty()) << id;
    SessionRecord r = full_record();
    r.id = id;
    auto saved = session::save_record(r);
    ASSERT_FALSE(saved) << id;
    EXPECT_EQ(saved.error().full(), "id de sessão inválido: '" + id + "'");
  }
  // Equal path sets rule out added and removed files; the content of one bait is compared next,
  // since tree does not see it.
  EXPECT_EQ(tree(home.path()), before);
  EXPECT_EQ(*paths::read_file(home.data() / "notes" / "X.private.json"), bait.to_pretty_json());
}

}  // namespace
}  // namespace sorvalen
