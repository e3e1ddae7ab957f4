/*
 * Runs the search_meetings and search_transcripts tools over meetings that the tests write to
 * disk, and checks the JSON they answer. A test first lays down records, rosters, notes, folders
 * or transcripts through the fixture, then calls ok or error with raw JSON arguments. Meeting ids
 * double as dates, so the id alone decides what counts as newer. The ids helper reduces an answer
 * to a list, which lets one comparison check both membership and order.
 */
#include "mcp/search_tools.h"

#include <gtest/gtest.h>

#include "store/folders.h"
#include "unit/mcp/mcp_fixture.h"

namespace sorvalen::mcp::tools {
namespace {

using json::Value;
using testing::put_file;
using testing::segment;

class McpSearchTools : public testing::McpToolsTest {
 protected:
  // Keeps the answer's order and its repeats: with "passages" and "meeting_id" a meeting appears
  // once for each of its passages. The defaults fit search_meetings.
  std::vector<std::string> ids(const Value& result, const char* list = "meetings", const char* key = "id") {
    std::vector<std::string> out;
    for (const auto& item : result[list]) out.push_back(item[key]);
    return out;
  }
};

TEST_F(McpSearchTools, MeetingsRankedByGroupsThenNewest) {
  auto a = add_meeting("20250301-090000-000", "Preço, prazo e ata final");  // all three groups
  auto b = add_meeting("20250302-090000-000", "Preço");
  put_file(session::private_notes_path(b.id), "combinar o PRAZO final");  // two groups, one split title/notes
  auto c = add_meeting("20250303-090000-000", "prazo");
  auto s = *session::load_record(c.id);
  s.summary = "o preço final";  // two groups, newer than b
  ASSERT_TRUE(session::save_record(s));
  add_meeting("20250304-090000-000", "nada");

  // Three groups, and a group counts only when all its words are found. The scores are a 3, c 2, b
  // 2, so c goes before b for being newer, and the fourth meeting, the newest of all, is left out
  // with 0.
  const std::string args = R"({"keywords": ["preço prazo", "final", "ata"]})";
  auto got = ok("search_meetings", args);
  EXPECT_EQ(ids(got), (std::vector<std::string>{a.id, c.id, b.id}));
  EXPECT_EQ(got["total_count"], 3);
  EXPECT_EQ(ids(ok("search_meetings", R"({"keywords": ["  "]})")).size(), 4u);  // no group: browse, newest first
  EXPECT_EQ(ids(ok("search_meetings", R"({})")).front(), "20250304-090000-000");
  // A limit of 0 is raised to 1 instead of giving an empty page. Offset 1 skips a, the page holds
  // c alone, and next_offset is 1 + 1 = 2.
  auto page = ok("search_meetings", R"({"keywords": ["preço prazo", "final", "ata"], "limit": 0, "offset": 1})");
  EXPECT_EQ(ids(page), std::vector<std::string>{c.id});
  EXPECT_EQ(page["next_offset"], 2);
  EXPECT_EQ(error("search_meetings", R"({"to_date": "2025-13-01"})"), "Invalid date '2025-13-01'. Use YYYY-MM-DD.");
}

// The three meetings differ in where a name can be found: the first in its roster, the second in a
// transcript speaker, the third nowhere.
TEST_F(McpSearchTools, MeetingFilters) {
  add_meeting("20250301-090000-000");
  add_roster("20250301-090000-000", {"Talira (Vendas)"});
  add_meeting("20250302-090000-000");
  add_transcript("20250302-090000-000", {segment(0, "TALIRA", "oi")});
  add_meeting("20250303-090000-000");  // no names at all
  // Part of a name is enough and case is ignored: "lira" is inside both "Talira (Vendas)" and
  // "TALIRA".
  EXPECT_EQ(ids(ok("search_meetings", R"({"participant": "lira"})")).size(), 2u);
  // Unlike a keyword, the participant text is matched as one piece: both words are in the roster
  // entry, but in the other order.
  EXPECT_EQ(ids(ok("search_meetings", R"({"participant": "vendas talira"})")).size(), 0u);
  // An empty participant still asks for a meeting that has some name, so the third one drops out.
  EXPECT_EQ(ids(ok("search_meetings", R"({"participant": ""})")).size(), 2u);

  auto folder = folders::create("Clientes", "");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(folders::add_session(folder->first.id, "20250303-090000-000"));
  EXPECT_EQ(ids(ok("search_meetings", R"({"folder_id": ")" + folder->first.id + "\"}")),
            std::vector<std::string>{"20250303-090000-000"});
  // The folder id is compared as given: one leading space and nothing is found. The meeting_ids of
  // search_transcripts are trimmed instead.
  EXPECT_EQ(ids(ok("search_meetings", R"({"folder_id": " )" + folder->first.id + "\"}")).size(), 0u);
  // Both bounds are inclusive, so the same day twice selects that day.
  EXPECT_EQ(ids(ok("search_meetings", R"({"from_date": "2025-03-02", "to_date": "2025-03-02"})")),
            std::vector<std::string>{"20250302-090000-000"});
}

TEST_F(McpSearchTools, TranscriptPassages) {
  add_meeting("20250301-090000-000", "Old");
  add_transcript("20250301-090000-000", {segment(1, "Você", "o preço subiu")});
  add_meeting("20250302-090000-000", "New");
  // The segments are out of time order on purpose: index and context follow the order in the file,
  // not the start times.
  add_transcript("20250302-090000-000", {segment(3725.9, "Outros", "Preço alto"), segment(10, "Você", "e o PREÇO?"),
                                         segment(20, "Outros", "fim")});

  auto got = ok("search_transcripts", R"({"keywords": ["preco"]})");
  EXPECT_EQ(got["passage_count"], 3);
  EXPECT_EQ(got["meetings_searched"], 2);
  EXPECT_EQ(got["limit_reached"], false);
  const auto& first = got["passages"][0];
  // The whole passage is compared as text, which pins its set of fields too. 3725.9 seconds is 1
  // h, 2 min and 5.9 s, and the fraction is dropped: 01:02:05.
  EXPECT_EQ(first.dump(),
            R"({"context_after":["[00:00:10] Você: e o PREÇO?"],"context_before":[],"meeting_id":"20250302-090000-000","meeting_title":"New","segment_index":0,"speaker":"Outros","text":"Preço alto","timestamp":"01:02:05"})");
  EXPECT_EQ(got["passages"][1]["context_before"].dump(), R"(["[01:02:05] Outros: Preço alto"])");
  EXPECT_EQ(got["passages"][1]["context_after"].dump(), R"(["[00:00:20] Outros: fim"])");
  EXPECT_EQ(got["passages"][2]["meeting_id"], "20250301-090000-000");

  // The limit is reached only when a passage had to be left out.
  EXPECT_EQ(ok("search_transcripts", R"({"keywords": ["preco"], "limit": 3})")["limit_reached"], false);
  auto capped = ok("search_transcripts", R"({"keywords": ["preco"], "limit": 2})");
  EXPECT_EQ(capped["limit_reached"], true);
  EXPECT_EQ(capped["passage_count"], 2);
  // As in search_meetings, a limit of 0 counts as 1.
  EXPECT_EQ(ok("search_transcripts", R"({"keywords": ["preco"], "limit": 0})")["passage_count"], 1);

  // The speaker filter picks the matching segments only; their context still shows what the others
  // said.
  auto mine = ok("search_transcripts", R"({"keywords": ["preco"], "speaker": "você"})");
  EXPECT_EQ(mine["passage_count"], 2);
  EXPECT_EQ(mine["passages"][0]["context_before"][0], "[01:02:05] Outros: Preço alto");

  // Ids are trimmed before the lookup, and an unknown one is passed over without an error or a
  // place in meetings_searched.
  auto only_old = ok("search_transcripts", R"({"keywords": ["preco"], "meeting_ids": [" 20250301-090000-000 ", "x"]})");
  EXPECT_EQ(only_old["meetings_searched"], 1);
  EXPECT_EQ(only_old["passage_count"], 1);
  // An empty list selects no meeting at all; it does not mean "no filter".
  auto none = ok("search_transcripts", R"({"keywords": ["preco"], "meeting_ids": []})");
  EXPECT_EQ(none.dump(), R"({"limit_reached":false,"meetings_searched":0,"passage_count":0,"passages":[]})");

  // With both arguments wrong, the keyword error is the one reported.
  EXPECT_EQ(error("search_transcripts", R"({"keywords": [" "], "from_date": "bad"})"),
            "Pass at least one non-empty keyword.");
  EXPECT_EQ(error("search_transcripts", R"({"keywords": ["x"], "from_date": "bad"})"),
            "Invalid date 'bad'. Use YYYY-MM-DD.");
}

// Transcripts are read in parallel a growing window at a time and parsed
// only when their bytes may hold a match: passages still come in meeting
// order, the limit spans windows, and files in other forms than ours (escapes,
// the positional form) are found.
TEST_F(McpSearchTools, TranscriptPassagesAcrossALargeLibrary) {
  // Gives ids that rise with n and stay valid times: 137 becomes day 2 at 03:07,
  // "20250102-030700-000".
  auto id = [](int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "202501%02d-%02d%02d00-000", 1 + n / 100, (n / 10) % 10, n % 10);
    return std::string(buf);
  };
  std::vector<std::string> expected;  // newest first
  for (int n = 0; n < 200; ++n) {
    add_meeting(id(n), "M" + std::to_string(n));
    // True for 5, 42, 79, 116, 153 and 190; with 150 below that makes seven matching meetings,
    // spread over the whole range.
    if (n % 37 == 5) {
      add_transcript(id(n), {segment(1, "Você", "nada"), segment(2, "Outros", "O ORÇAMENTÁRIO")});
      expected.insert(expected.begin(), id(n));
    } else if (n == 150) {
      put_file(session::segments_path(id(n)), R"([[0, 1, "Outros", "outros", "or\u00e7ament\u00e1rio"]])");
      expected.insert(expected.begin(), id(n));
    } else if (n == 151) {
      // The array is cut off after its comma. The bytes hold the keyword, but the file does not
      // parse, so it gives no passage and does not stop the search; it still counts among the 200
      // searched.
      put_file(session::segments_path(id(n)), R"([{"start": 0, "end": 1, "speaker": "x", "text": "orcament\u00e1rio"},)");
    } else {
      // A near miss: "orçamento" and "rio" are there, but not the one word that is searched for.
      add_transcript(id(n), {segment(1, "Você", "orçamento de rio"), segment(2, "Outros", "fim")});
    }
  }
  std::sort(expected.begin(), expected.end(), std::greater<>());
  auto got = ok("search_transcripts", R"({"keywords": ["orçamentário"], "limit": 100})");
  EXPECT_EQ(got["meetings_searched"], 200);
  EXPECT_EQ(got["limit_reached"], false);
  EXPECT_EQ(ids(got, "passages", "meeting_id"), expected);

  // Six of seven matches fit, so only the oldest, n = 5, is left out.
  auto capped = ok("search_transcripts", R"({"keywords": ["ORCAMENTARIO"], "limit": 6})");
  EXPECT_EQ(capped["limit_reached"], true);
  EXPECT_EQ(ids(capped, "passages", "meeting_id"), std::vector<std::string>(expected.begin(), expected.begin() + 6));
}

}  // namespace
}  // namespace sorvalen::mcp::tools
