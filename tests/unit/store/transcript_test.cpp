/*
 * Tests how a session's transcript, participants and detail view are turned into files and read
 * back. Most tests write files for one fixed session id, either through write_transcript or as raw
 * bytes with put_file, then compare the loaded structures or the exact bytes on disk. The pure
 * formatting functions are checked first without touching files, and the file tests build on them.
 * The session record lies beside the notes as a .json file, and both load_detail and
 * update_transcript report "not found" without it. Malformed transcript or participants files are
 * expected to read as empty or nullopt as a whole, not in part.
 */
#include "store/transcript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store_fixture.h"

namespace sorvalen::session {
namespace {

using testing::file_bytes;
using testing::HomeTest;
using testing::Language;
using testing::put_file;
using testing::put_record;

constexpr std::string_view kId = "20260314-093005-123";
constexpr double kInf = std::numeric_limits<double>::infinity();

std::filesystem::path transcripts(std::string_view name) { return paths::transcripts_dir() / std::string(name); }
std::filesystem::path notes(std::string_view name) { return paths::notes_dir() / std::string(name); }
// Builds a bare file name such as 20260314-093005-123.txt. The temporary string lives until the
// end of the full expression, so the string_view taken by transcripts() or notes() stays valid
// when the calls are nested.
std::string file(std::string_view suffix) { return std::string(kId) + std::string(suffix); }

// Fractions are cut, not rounded: 59.999 stays at 59 seconds. 3725.2 splits into 1 hour, 2 minutes
// and 5 seconds, and hours may grow past two digits, as 360000 / 3600 = 100 shows. Negative values
// and NaN all come out as zero.
TEST(LineTime, Table) {
  struct Case {
    double start;
    const char* want;
  } cases[] = {
      {5.9, "00:00:05"},
      {3725.2, "01:02:05"},
      {59.999, "00:00:59"},
      {360000, "100:00:00"},
      {-1, "00:00:00"},
      {-0.5, "00:00:00"},
      {std::nan(""), "00:00:00"},
      {-kInf, "00:00:00"},
      // Clamped to 2^53 - 1 seconds: far past any recording, and no undefined conversion.
      {kInf, "2501999792983:36:31"},
      {1e300, "2501999792983:36:31"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_time(c.start), c.want) << c.start;
}

TEST(TranscriptText, LinesJoinedWithoutFinalLineFeed) {
  EXPECT_EQ(transcript_text({}), "");
  // The braces fill a Segment in the order start, end, speaker, channel, text. The line label
  // comes from the speaker ("Você"), not from the channel ("voce"), and the end time does not
  // appear in the text.
  EXPECT_EQ(transcript_text({{5.9, 7.0, "Você", "voce", "Oi"}, {3725.2, 3727.0, "Outros", "outros", "Tudo bem"}}),
            "[00:00:05] Você: Oi\n[01:02:05] Outros: Tudo bem");
  // A line feed inside a text is written as it is; only one final line feed is dropped.
  EXPECT_EQ(transcript_text({{0, 1, "Ana", "outros", "linha 1\nlinha 2"}, {2, 3, "Bia", "voce", "fim\n"}}),
            "[00:00:00] Ana: linha 1\nlinha 2\n[00:00:02] Bia: fim\n");
}

class TranscriptFiles : public HomeTest {};

TEST_F(TranscriptFiles, WritesBothFilesInTheirFormats) {
  // The same quotes are written raw in the .txt and escaped in the .json, while "ê" stays as plain
  // UTF-8 in both. The whole number 7 must come out as 7.0, so times keep a decimal point in the
  // file.
  ASSERT_TRUE(transcribe::write_transcript(kId, {{5.9, 7, "Você", "voce", "Oi"}, {3725.25, 3727.5, "Outros", "outros", "Tudo \"bem\""}}));
  EXPECT_EQ(file_bytes(transcripts(file(".txt"))), "[00:00:05] Você: Oi\n[01:02:05] Outros: Tudo \"bem\"");
  EXPECT_EQ(file_bytes(transcripts(file(".json"))),
            "[\n"
            "  {\n    \"start\": 5.9,\n    \"end\": 7.0,\n    \"speaker\": \"Você\",\n    \"channel\": \"voce\",\n"
            "    \"text\": \"Oi\"\n  },\n"
            "  {\n    \"start\": 3725.25,\n    \"end\": 3727.5,\n    \"speaker\": \"Outros\",\n"
            "    \"channel\": \"outros\",\n    \"text\": \"Tudo \\\"bem\\\"\"\n  }\n"
            "]");

  // A second write for the same id replaces both files. With no segments the text file is empty,
  // but the JSON file still holds a valid empty array.
  ASSERT_TRUE(transcribe::write_transcript(kId, {}));
  EXPECT_EQ(file_bytes(transcripts(file(".txt"))), "");
  EXPECT_EQ(file_bytes(transcripts(file(".json"))), "[]");
  EXPECT_TRUE(load_segments(kId).empty());
}

// A non-finite time must not become null: the reader requires a number and
// would drop the whole transcript.
TEST_F(TranscriptFiles, NonFiniteTimesStillReadBack) {
  ASSERT_TRUE(transcribe::write_transcript(kId, {{std::nan(""), kInf, "Você", "voce", "Oi"},
                                                 {-kInf, 2.0, "Outros", "outros", "Olá"}}));
  const std::string json = file_bytes(transcripts(file(".json")));
  EXPECT_EQ(json.find("null"), std::string::npos) << json;
  const auto segments = load_segments(kId);
  ASSERT_EQ(segments.size(), 2u);
  // NaN is stored as 0, and the infinities as the largest and lowest finite doubles, which JSON
  // can hold as numbers. The text file gets its times separately through line_time, which is why
  // its lines show 00:00:00.
  EXPECT_EQ(segments[0].start, 0.0);
  EXPECT_EQ(segments[0].end, std::numeric_limits<double>::max());
  EXPECT_EQ(segments[1].start, std::numeric_limits<double>::lowest());
  EXPECT_EQ(file_bytes(transcripts(file(".txt"))), "[00:00:00] Você: Oi\n[00:00:00] Outros: Olá");
}

TEST_F(TranscriptFiles, SegmentReadingRules) {
  // The count is what load_segments should return for the raw JSON. In "missing speaker" the
  // second element is complete, yet the expected count is 0: one bad element drops the whole list.
  // Unknown keys such as "extra" are ignored, and an element may also be an array of the five
  // values in field order.
  struct Case {
    const char* name;
    const char* json;
    std::size_t count;
  } cases[] = {
      {"channel defaults to empty", R"([{"start":1,"end":2,"speaker":"Você","text":"Oi","extra":true}])", 1},
      {"array form", R"([[1, 2.5, "Você", "voce", "Oi"]])", 1},
      {"missing speaker", R"([{"start":1,"end":2,"channel":"voce","text":"Oi"},{"start":1,"end":2,"speaker":"A","text":"B"}])", 0},
      {"duplicate key", R"([{"start":1,"start":2,"end":2,"speaker":"Você","text":"Oi"}])", 0},
      {"string time", R"([{"start":"1","end":2,"speaker":"Você","text":"Oi"}])", 0},
      {"not an array", R"({"start":1,"end":2,"speaker":"Você","text":"Oi"})", 0},
      {"not JSON", "[{", 0},
  };
  for (const auto& c : cases) {
    put_file(transcripts(file(".json")), c.json);
    EXPECT_EQ(load_segments(kId).size(), c.count) << c.name;
  }
  // The table checks counts only; this comparison also pins the field values, with the absent
  // channel read as an empty string.
  put_file(transcripts(file(".json")), R"([{"start":1,"end":2,"speaker":"Você","text":"Oi"}])");
  EXPECT_EQ(load_segments(kId), (std::vector<Segment>{{1, 2, "Você", "", "Oi"}}));
}

// The streaming reader of load_segments gives what the strict tree parse and
// Segment::list_from_value give, on files at every rule's edge.
TEST_F(TranscriptFiles, StreamingReaderMatchesTreeReader) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The outer array and the object add two levels to the inner arrays: 125 + 2 = 127 levels here,
  // and 127 + 2 = 129 in the next string. Together they straddle a nesting limit, where both
  // readers must make the same choice.
  const std::string nested127 = R"([{"start":1,"end":2,"speaker":"A","text":"B","x":)" + std::string(125, '[') +
                                std::string(125, ']') + "}]";
  const std::string nested128 = R"([{"start":1,"end":2,"speaker":"A","text":"B","x":)" + std::string(127, '[') +
                                std::string(127, ']') + "}]";
  // Covers accepted forms, unknown nested values, repeated keys, wrong types, wrong array lengths,
  // non-array roots, invalid UTF-8, a byte order mark, trailing content, a trailing comma and
  // numbers too large for an integer or a double. No expected result is listed, since the tree
  // reader supplies it.
  const std::vector<std::string> files = {
      "[]",
      R"([{"start":1,"end":2,"speaker":"Você","channel":"voce","text":"Oi"}])",
      R"([{"text":"Oi","speaker":"A","end":-2.5e3,"start":18446744073709551615}])",
      R"([{"start":1,"end":2,"speaker":"A","text":"B","x":{"y":[1,{"z":null}],"w":true},"v":"s"}])",
      R"([{"start":1,"end":2,"speaker":"A","text":"B","x":{"y":1,"y":2}}])",  // repeat inside an unknown value
      R"([{"start":1,"end":2,"speaker":"A","text":"B","x":1,"x":2}])",
      R"([{"start":1,"end":2,"speaker":"A","text":"B","channel":null}])",
      R"([{"start":1,"end":2,"speaker":"A","text":["B"]}])",
      R"([{"start":{},"end":2,"speaker":"A","text":"B"}])",
      R"([{"start":1,"end":2,"speaker":"A"}])",
      R"([{"start":true,"end":2,"speaker":"A","text":"B"}])",
      R"([[1,2,"A","voce","B"],{"start":3,"end":4,"speaker":"C","text":"D"}])",
      R"([[1,2,"A","voce"]])",
      R"([[1,2,"A","voce","B",6]])",
      R"([[1,2,"A",null,"B"]])",
      R"([[1,2,"A","voce",{"t":"B"}]])",
      R"([[]])",
      R"([{}])",
      R"([1])",
      R"([null])",
      R"("text")",
      "{}",
      "",
      "[{\"start\":1,\"end\":2,\"speaker\":\"A\",\"text\":\"\xFF\"}]",
      "\xEF\xBB\xBF[]",
      R"([{"start":1,"end":2,"speaker":"A","text":"B"}] [])",
      R"([{"start":1,"end":2,"speaker":"A","text":"B\u00e9\n"},])",
      R"([{"start":1e400,"end":2,"speaker":"A","text":"B"}])",
      deep,
      nested127,
      nested128,
  };
  for (const auto& text : files) {
    // Stays empty if either the parse or the conversion fails, so a rejected file must make
    // load_segments return an empty list too.
    std::vector<Segment> want;
    if (auto value = json::parse_strict(text))
      if (auto list = Segment::list_from_value(*value)) want = std::move(*list);
    put_file(transcripts(file(".json")), text);
    EXPECT_EQ(load_segments(kId), want) << text;
  }
}

TEST_F(TranscriptFiles, ParticipantsRoundTripAndRules) {
  const Participants p{{"Ana Souza", "Bruno"}, {{"Ana Souza", 1.5, 3.0}, {"Bruno", 4, 9.25}}};
  const std::string bytes = p.serialize();
  EXPECT_EQ(bytes,
            "{\n  \"roster\": [\n    \"Ana Souza\",\n    \"Bruno\"\n  ],\n  \"speaking\": [\n"
            "    {\n      \"name\": \"Ana Souza\",\n      \"start\": 1.5,\n      \"end\": 3.0\n    },\n"
            "    {\n      \"name\": \"Bruno\",\n      \"start\": 4.0,\n      \"end\": 9.25\n    }\n  ]\n}");
  put_file(participants_path(kId), bytes);
  EXPECT_EQ(read_participants(kId), p);

  // Both keys are required, so a roster without "speaking" is rejected. The next case lacks "end"
  // in its only speaking entry, and that alone rejects the whole file, including the valid roster.
  put_file(participants_path(kId), R"({"roster":["Ana"]})");
  EXPECT_EQ(read_participants(kId), std::nullopt);
  put_file(participants_path(kId), R"({"roster":["Ana"],"speaking":[{"name":"Ana","start":1}]})");
  EXPECT_EQ(read_participants(kId), std::nullopt);
  // Empty lists are still written out as keys, because a file that lacks one of them would not
  // read back.
  EXPECT_EQ(Participants{}.serialize(), "{\n  \"roster\": [],\n  \"speaking\": []\n}");
}

// A session with every piece, then the pieces taken away one at a time.
TEST_F(TranscriptFiles, DetailWithPiecesRemovedOneByOne) {
  put_record(kId);
  put_file(notes(file(".md")), "# Resumo");
  put_file(notes(file(".private.md")), "minhas notas");
  // Writes the .txt and the .json together; they are removed separately below to show that each
  // feeds its own field.
  ASSERT_TRUE(transcribe::write_transcript(kId, {{1, 2, "Você", "voce", "Oi"}}));
  put_file(participants_path(kId), Participants{{"Ana"}, {}}.serialize());
  put_file(paths::recordings_dir() / file("_voce.wav"), "");  // any size counts
  put_file(paths::recordings_dir() / file("_outros.wav"), std::string(2048, 'x'));

  auto d = load_detail(kId);
  ASSERT_TRUE(d) << d.error().full();
  EXPECT_EQ(d->record.id, kId);
  EXPECT_EQ(d->note_markdown, "# Resumo");
  EXPECT_EQ(d->transcript, "[00:00:01] Você: Oi");
  EXPECT_EQ(d->segments.size(), 1u);
  // The order is fixed as voce, then outros. The files hold no real audio, so a channel is listed
  // because its file exists.
  EXPECT_EQ(d->audio_channels, (std::vector<std::string>{"voce", "outros"}));
  EXPECT_EQ(d->participants, (Participants{{"Ana"}, {}}));
  EXPECT_EQ(d->private_notes, "minhas notas");

  std::filesystem::remove(notes(file(".md")));
  d = load_detail(kId);
  EXPECT_EQ(d->note_markdown, std::nullopt);

  // The transcript text is read from the .txt and not rebuilt from the segments: it becomes
  // nullopt here while the segment from the .json remains.
  std::filesystem::remove(transcripts(file(".txt")));
  d = load_detail(kId);
  EXPECT_EQ(d->transcript, std::nullopt);
  EXPECT_EQ(d->segments.size(), 1u);

  std::filesystem::remove(transcripts(file(".json")));
  d = load_detail(kId);
  EXPECT_TRUE(d->segments.empty());

  std::filesystem::remove(paths::recordings_dir() / file("_voce.wav"));
  d = load_detail(kId);
  EXPECT_EQ(d->audio_channels, (std::vector<std::string>{"outros"}));

  std::filesystem::remove(paths::recordings_dir() / file("_outros.wav"));
  d = load_detail(kId);
  EXPECT_TRUE(d->audio_channels.empty());

  std::filesystem::remove(participants_path(kId));
  d = load_detail(kId);
  EXPECT_EQ(d->participants, std::nullopt);

  std::filesystem::remove(notes(file(".private.md")));
  d = load_detail(kId);
  ASSERT_TRUE(d);
  // Missing private notes read as an empty string, unlike the missing note above, which is nullopt
  // and serializes as null.
  EXPECT_EQ(d->private_notes, "");
  // Cuts off the record fields at the front, so that only the keys from note_markdown onward and
  // their order are compared.
  EXPECT_EQ(d->serialize().substr(d->serialize().find("\"note_markdown\"")),
            R"("note_markdown":null,"transcript":null,"segments":[],"audio_channels":[],"participants":null,"private_notes":""})");

  // The record goes last, since without it load_detail returns an error instead of a detail. The
  // block ends the life of pt before en is created, so the two language settings do not overlap.
  std::filesystem::remove(notes(file(".json")));
  {
    Language pt(false);
    EXPECT_EQ(load_detail(kId).error().full(), "Sessão '20260314-093005-123' não encontrada.");
  }
  Language en(true);
  EXPECT_EQ(load_detail(kId).error().full(), "Session '20260314-093005-123' not found.");
}

TEST_F(TranscriptFiles, UpdateTranscriptChecksTheRecordFirst) {
  const std::vector<Segment> segments{{3, 4, "Ana", "outros", "Bom dia"}};
  Language pt(false);

  // No record, or a record that does not load: not found, and nothing written.
  for (const char* record : {static_cast<const char*>(nullptr), "{ invalid", R"({"id":"x"})"}) {
    // The null entry comes first and skips the write, so that round runs with no record on disk;
    // the later rounds overwrite the record file.
    if (record) put_file(notes(file(".json")), record);
    auto r = update_transcript(kId, segments);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Sessão '20260314-093005-123' não encontrada.");
    EXPECT_FALSE(std::filesystem::exists(transcripts(file(".txt"))));
    EXPECT_FALSE(std::filesystem::exists(transcripts(file(".json"))));
  }

  put_record(kId);
  const std::string record_before = file_bytes(notes(file(".json")));
  auto r = update_transcript(kId, segments);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->segments, segments);
  EXPECT_EQ(r->transcript, "[00:00:03] Ana: Bom dia");
  EXPECT_EQ(file_bytes(notes(file(".json"))), record_before);  // the record is not changed
}

TEST_F(TranscriptFiles, HostileIdsNameNoFile) {
  // Being free of path separators is not enough: "x" is refused as well. The id ending in
  // ".private" would otherwise share a file name with another session's private notes, as
  // ".private" + ".md" shows.
  for (std::string_view id : {"../x", "a/b", "..", "", "20260314-093005-123.private", "x"}) {
    EXPECT_FALSE(transcribe::write_transcript(id, {{1, 2, "A", "voce", "B"}})) << id;
    EXPECT_TRUE(load_segments(id).empty());
    EXPECT_FALSE(read_participants(id));
    EXPECT_FALSE(load_detail(id)) << id;
  }
  // A refused write must not even create the transcripts directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(paths::transcripts_dir()));
}

}  // namespace
}  // namespace sorvalen::session
