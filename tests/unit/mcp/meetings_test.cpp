/*
 * Checks the meeting tools at two levels: the paging, date and speaker helpers are called directly
 * on values built in memory, while the fixture tests write records, transcripts, folders and notes
 * into the temporary library and read them back through tool calls. A call through `ok` or `error`
 * also checks which kind of result came back, before its content is compared. Several tests reuse
 * one meeting id and overwrite its files as they go, so the order of statements inside a test
 * matters. Strings compared with dump() depend on the JSON keys being sorted.
 */
#include "mcp/meetings.h"

#include <gtest/gtest.h>

#include "store/folders.h"
#include "unit/mcp/mcp_fixture.h"

namespace sorvalen::mcp::tools {
namespace {

using json::Value;
using testing::McpToolsTest;
using testing::segment;

constexpr const char* kId = "20250314-093012-345";

// Each id is the record's own position, so the first id of a page shows where the slice began.
std::vector<session::SessionRecord> records(std::size_t n) {
  std::vector<session::SessionRecord> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i].id = std::to_string(i);
  return out;
}

TEST(McpMeetings, PagingTable) {
  struct Case {
    std::uint64_t offset, limit;
    std::size_t rows;
    std::optional<std::size_t> next;
  };
  // next is offset plus rows while records remain: 50 + 50 = 100 is below 120, so 100 is
  // announced, but 100 + 20 = 120 is the end and gives none. The pairs 119, 1 and 0, 120 stop
  // exactly at the end and must not announce an empty further page. An offset past the end gives
  // an empty page, with the total still 120.
  const Case cases[] = {{0, 50, 50, 50}, {50, 50, 50, 100}, {100, 50, 20, std::nullopt},
                        {500, 50, 0, std::nullopt}, {119, 1, 1, std::nullopt}, {0, 120, 120, std::nullopt}};
  for (const auto& c : cases) {
    Page page = paginate(records(120), c.offset, c.limit);
    EXPECT_EQ(page.records.size(), c.rows) << c.offset;
    EXPECT_EQ(page.total_count, 120u);
    EXPECT_EQ(page.next_offset, c.next) << c.offset;
    // front() of an empty vector is undefined, and the offset 500 case has no rows.
    if (c.rows > 0) {
      EXPECT_EQ(page.records.front().id, std::to_string(c.offset));
    }
  }
}

TEST(McpMeetings, DatesAndSpeakers) {
  EXPECT_EQ(meeting_date("20250314-093012-345"), "2025-03-14T09:30");
  // The last group of the id may be absent, and the seconds are dropped from the result.
  EXPECT_EQ(meeting_date("20250314-093012"), "2025-03-14T09:30");
  EXPECT_EQ(meeting_date("2025-03-14"), std::nullopt);
  std::vector<session::Segment> segs = {segment(0, "Você", "a"), segment(1, "Outros", "b"),
                                        segment(2, "Você", "c"), segment(3, "outros", "d")};
  // Speakers come in order of first appearance and repeats are dropped. The comparison is exact,
  // so "Outros" and "outros" are two speakers.
  EXPECT_EQ(speaker_list(segs), (std::vector<std::string>{"Você", "Outros", "outros"}));
}

class McpMeetingTools : public McpToolsTest {};

TEST_F(McpMeetingTools, RowsAndDurations) {
  // Durations round to whole minutes with halves going up: 29 / 60 = 0.48 gives 0, 30 / 60 = 0.5
  // gives 1, 90 / 60 = 1.5 gives 2. The value stays a floating-point number, hence "1.0" and not
  // "1" in the JSON text.
  const std::pair<double, std::string> durations[] = {
      {29, "0.0"}, {30, "1.0"}, {89, "1.0"}, {90, "2.0"}, {3600, "60.0"}};
  for (const auto& [seconds, minutes] : durations) {
    // Every pass overwrites the same record; the last one leaves 3600 seconds on disk, which the
    // full row below shows as 60.0.
    auto record = add_meeting(kId, "Weekly", session::SessionState::Done, seconds);
    EXPECT_EQ(meeting_row(record)["duration_minutes"].dump(), minutes) << seconds;
  }
  auto a = folders::create("Alpha", "");
  auto b = folders::create("Beta", "");
  ASSERT_TRUE(a && b);
  // The meeting goes into Beta before Alpha, yet the row lists Alpha first: folders do not follow
  // the order in which the meeting was added to them.
  ASSERT_TRUE(folders::add_session(b->first.id, kId));
  ASSERT_TRUE(folders::add_session(a->first.id, kId));
  add_roster(kId, {"Ana", "Bruno"});
  // Loaded again from disk, so the row is built from what was stored and not from the record in
  // memory.
  auto row = meeting_row(*session::load_record(kId));
  EXPECT_EQ(row.dump(),
            R"({"date":"2025-03-14T09:30","duration_minutes":60.0,"folders":[{"id":")" + a->first.id +
                R"(","title":"Alpha"},{"id":")" + b->first.id +
                R"(","title":"Beta"}],"has_summary":false,"has_transcript":false,"id":"20250314-093012-345","participants":["Ana","Bruno"],"state":"done","title":"Weekly"})");
}

TEST_F(McpMeetingTools, ListMeetings) {
  // The three records share one started_at, so the sorting and date filtering below can only pass
  // when they work from the id: 10, 11 and 12 March.
  for (int i = 0; i < 3; ++i) add_meeting("2025031" + std::to_string(i) + "-093012-345");
  // A limit of 0 is raised to 1; the total would still count every match.
  EXPECT_EQ(ok("list_meetings", R"({"limit": 0})")["meetings"].size(), 1u);
  // Giving from_date, even empty, sets time_range aside: "today" alone would match none of these
  // meetings. The empty date itself sets no bound, so all three are found.
  auto all = ok("list_meetings", R"({"time_range": "today", "from_date": ""})");
  EXPECT_EQ(all["total_count"], 3);
  EXPECT_EQ(all["meetings"][0]["id"], "20250312-093012-345");  // newest first
  // Both bounds include their day, and a time after the date is accepted.
  auto bounded = ok("list_meetings", R"({"from_date": "2025-03-11", "to_date": "2025-03-11T23:00"})");
  ASSERT_EQ(bounded["meetings"].size(), 1u);
  EXPECT_EQ(bounded["meetings"][0]["id"], "20250311-093012-345");
  // A reversed range matches nothing and is not an error, as is an unknown folder below.
  EXPECT_EQ(ok("list_meetings", R"({"from_date": "2025-03-12", "to_date": "2025-03-11"})")["total_count"], 0);
  EXPECT_EQ(ok("list_meetings", R"({"folder_id": "fld-nope"})").dump(),
            R"({"meetings":[],"next_offset":null,"total_count":0})");
  // Both dates are malformed; from_date is checked first, so the message names it.
  EXPECT_EQ(error("list_meetings", R"({"from_date": "14/03/2025", "to_date": "bad"})"),
            "Invalid date '14/03/2025'. Use YYYY-MM-DD.");
  EXPECT_EQ(ok("list_meetings", R"({"time_range": "last7_days"})")["total_count"], 0);  // 2025 is long past
}

TEST_F(McpMeetingTools, GetMeetings) {
  add_meeting(kId, "Weekly");
  // The bounds are enforced by the tool, which answers with a flagged result; a JSON-RPC error
  // would already fail inside `call`.
  EXPECT_EQ(error("get_meetings", R"({"meeting_ids": []})"), "Pass between 1 and 10 meeting_ids.");
  EXPECT_EQ(error("get_meetings", R"({"meeting_ids": ["1","2","3","4","5","6","7","8","9","10","11"]})"),
            "Pass between 1 and 10 meeting_ids.");
  // A transcript file that does not parse still counts as present: has_transcript is true below
  // while there are no segments and no speakers.
  testing::put_file(paths::transcripts_dir() / (std::string(kId) + ".json"), "{not json");
  testing::put_file(session::private_notes_path(kId), "  my notes\n");
  // Ids are trimmed before the lookup, and a repeated id gives a repeated meeting. Ids shaped like
  // paths must not reach a file, although the third one names a notes file by a relative path;
  // they come back unchanged in not_found.
  auto got = ok("get_meetings", R"({"meeting_ids": ["  20250314-093012-345 ", "nope", "20250314-093012-345",
                                                  "../notes/20250314-093012-345", "/tmp/x"]})");
  ASSERT_EQ(got["meetings"].size(), 2u);
  EXPECT_EQ(got["meetings"][0], got["meetings"][1]);
  EXPECT_EQ(got["not_found"].dump(), R"(["nope","../notes/20250314-093012-345","/tmp/x"])");
  const auto& m = got["meetings"][0];
  EXPECT_EQ(m["has_transcript"], true);
  EXPECT_EQ(m["segment_count"], 0);
  EXPECT_EQ(m["speakers"].dump(), "[]");
  EXPECT_EQ(m["private_notes"], "  my notes\n");
  // Fixes the number of members, so adding or removing a field of the reply has to be reflected
  // here.
  EXPECT_EQ(m.size(), 16u);

  // Notes that are not valid text read as none, and the reply is still JSON.
  testing::put_file(session::private_notes_path(kId), "bad \xC3\x28 bytes");
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue.
  EXPECT_EQ(ok("get_meetings", R"({"meeting_ids": ["20250314-093012-345"]})")["meetings"][0]["private_notes"], "");
  // The text of a successful result: two-space indentation, keys sorted.
  std::string text = call("get_meetings", R"({"meeting_ids": ["nope"]})").text;
  // Compared as raw text because `ok` parses the reply and would lose its layout.
  EXPECT_EQ(text, "{\n  \"meetings\": [],\n  \"not_found\": [\n    \"nope\"\n  ]\n}");
}

TEST_F(McpMeetingTools, TranscriptPagingTable) {
  add_meeting(kId);
  const std::string p400(400 - 15, 'x');  // "[00:00:00] A: " is 14 characters, plus the line feed
  struct Case {
    std::vector<session::Segment> segments;
    std::string args;  // beyond meeting_id
    std::string expect;  // offset,next_offset,truncated,line count of the page
  };
  // Counting line feeds counts transcript lines only while no segment text holds one, as in these
  // cases.
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  const std::string c600 = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "ç";
    return s;
  }();
  // substr counts bytes and ç takes two, so this keeps 580 whole letters.
  const std::string c580 = c600.substr(0, 580 * 2);
  // Lines are taken while the sum stays within max_chars: 400 + 400 = 800 fits in 1000, a third
  // would make 1200, so the next page starts at 2. A first line longer than the limit is returned
  // whole, or paging could never advance. truncated tells that segments remain, not that text was
  // cut. A max_chars of 10 behaves as 1000, and an offset of 10 over five segments is reported as
  // 5.
  const Case cases[] = {
      {{segment(0, "A", p400), segment(1, "A", p400), segment(2, "A", p400)}, R"("max_chars": 1000)", "0,2,true,2"},
      {{segment(0, "A", std::string(5000, 'y'))}, R"("max_chars": 1000)", "0,null,false,1"},
      {{segment(0, "A", std::string(5000, 'y')), segment(1, "A", "z")}, R"("max_chars": 1000)", "0,1,true,1"},
      {{segment(0, "A", p400), segment(1, "A", p400), segment(2, "A", p400)}, R"("max_chars": 10)", "0,2,true,2"},
      // 600 letters ç are 600 characters (1200 bytes): with the 14-character prefix and line feed, 615 each.
      {{segment(0, "A", c600), segment(1, "A", c600)}, R"("max_chars": 1230)", "0,null,false,2"},
      {{segment(0, "A", c600), segment(1, "A", c600)}, R"("max_chars": 1229)", "0,1,true,1"},
      // A page filled to exactly max_chars keeps the line that reaches it.
      {{segment(0, "A", c580), segment(1, "A", c580)}, R"("max_chars": 1000, "offset": 1)", "1,null,false,1"},
      {{segment(0, "A", "a"), segment(1, "A", "b"), segment(2, "A", "c"), segment(3, "A", "d"), segment(4, "A", "e")},
       R"("offset": 10)", "5,null,false,0"},
  };
  for (const auto& c : cases) {
    add_transcript(kId, c.segments);
    auto page = ok("get_meeting_transcript", R"({"meeting_id": "20250314-093012-345", )" + c.args + "}");
    // next_offset is dumped and not read as a number because it is null on the last page.
    std::string got = std::to_string(page["offset"].get<int>()) + "," + page["next_offset"].dump() + "," +
                      page["truncated"].dump() + "," + std::to_string(lines(page["transcript"].get<std::string>()));
    EXPECT_EQ(got, c.expect) << c.args;
    EXPECT_EQ(page["total_segments"], c.segments.size());
  }
  // max_chars clamps: 500000 behaves as 80000.
  add_transcript(kId, std::vector<session::Segment>(100, segment(0, "A", std::string(985, 'q'))));
  // Each line is 985 + 15 = 1000 characters, so 80 of them fill 80000. Without max_chars the page
  // ends after 40, which puts the default at 40000.
  EXPECT_EQ(ok("get_meeting_transcript", R"({"meeting_id": "20250314-093012-345", "max_chars": 500000})")["next_offset"], 80);
  EXPECT_EQ(ok("get_meeting_transcript", R"({"meeting_id": "20250314-093012-345"})")["next_offset"], 40);
}

TEST_F(McpMeetingTools, TranscriptLinesAndStatus) {
  add_meeting(kId, "Weekly");
  // Starts are out of order on purpose: lines keep the stored order. Fractions are cut, not
  // rounded: 3725.9 is 1 h 2 min 5 s and 59.999 stays 00:00:59. 360000 seconds are 100 hours, so
  // the hours grow to three digits.
  add_transcript(kId, {segment(3725.9, "Você", "Bom dia"), segment(59.999, "Outros", "x\ny"),
                       segment(360000, "Ana", "z")});
  auto page = ok("get_meeting_transcript", R"({"meeting_id": " 20250314-093012-345 "})");
  EXPECT_EQ(page["transcript"], "[01:02:05] Você: Bom dia\n[00:00:59] Outros: x\ny\n[100:00:00] Ana: z\n");
  EXPECT_EQ(page["meeting_id"], kId);
  EXPECT_EQ(page["title"], "Weekly");
  auto plain = ok("get_meeting_transcript", R"({"meeting_id": "20250314-093012-345", "include_timestamps": false})");
  EXPECT_EQ(plain["transcript"], "Você: Bom dia\nOutros: x\ny\nAna: z\n");

  // No transcript is written for this one; while the meeting is still recording, the reply is a
  // status with progress and a null transcript, not an error.
  add_meeting("20250315-093012-345", "Live", session::SessionState::Recording);
  EXPECT_EQ(ok("get_meeting_transcript", R"({"meeting_id": "20250315-093012-345"})").dump(),
            R"({"error":null,"meeting_id":"20250315-093012-345","progress":"Pronto.","transcript":null,"transcript_status":"pending"})");
  add_meeting("20250316-093012-345", "Empty");
  add_transcript("20250316-093012-345", {});
  // A finished meeting with zero segments reports "none" where the recording one reported
  // "pending".
  EXPECT_EQ(ok("get_meeting_transcript", R"({"meeting_id": "20250316-093012-345"})")["transcript_status"], "none");
  EXPECT_EQ(error("get_meeting_transcript", R"({"meeting_id": "../x"})"), "Meeting '../x' not found.");

  // A transcript holding bytes that are not UTF-8 reads as no transcript.
  testing::put_file(paths::transcripts_dir() / "20250316-093012-345.json",
                    "[{\"start\": 0, \"end\": 1, \"speaker\": \"A\", \"text\": \"\xC3\x28\"}]");
  EXPECT_EQ(ok("get_meeting_transcript", R"({"meeting_id": "20250316-093012-345"})")["transcript_status"], "none");
}

TEST_F(McpMeetingTools, RecordsThatDoNotMatchTheirFileAreNotFound) {
  // A record whose stored id is another session's, or not a session id at all.
  testing::put_file(paths::notes_dir() / "20250314-093012-345.json", testing::record_json("20250101-000000-000"));
  testing::put_file(paths::notes_dir() / "20250315-093012-345.json", testing::record_json("../../x"));
  auto got = ok("get_meetings", R"({"meeting_ids": ["20250314-093012-345", "20250315-093012-345"]})");
  EXPECT_EQ(got["not_found"].size(), 2u);
  // A tool that writes applies the same check, so it cannot change another session's record
  // through this file.
  EXPECT_EQ(error("rename_meeting", R"({"meeting_id": "20250314-093012-345", "title": "x"})"),
            "Meeting '20250314-093012-345' not found.");
  // The listing skips both files as well, though they lie in the notes directory.
  EXPECT_EQ(ok("list_meetings")["total_count"], 0);
}

}  // namespace
}  // namespace sorvalen::mcp::tools
