/*
 * Feeds JSON arguments to the decoders of the tool parameters and compares their error texts word
 * for word, then looks at decoded values and at the published input schemas. A decoder takes a
 * pointer to the arguments, null when the call carried none, and returns either the parameters or
 * an error. Decoding settles shape and type only: a limit of 0, an empty operation list or a
 * padded folder id passes through unchanged, and the tools deal with such values afterwards.
 * Because clients see both messages and schemas, a change of wording shows up here.
 */
#include "mcp/params.h"

#include <gtest/gtest.h>

namespace sorvalen::mcp {
namespace {

using json::Value;

// Decodes `args` (JSON text, or "absent") with the decoder and returns the
// decoder message, or "ok".
template <class Decode>
std::string outcome(Decode decode, const std::string& args) {
  // Declared outside the branch because p points at it and must stay valid until decode returns.
  Value v;
  // A null pointer means that the call had no arguments at all, which is a different input from
  // `{}`.
  const Value* p = nullptr;
  if (args != "absent") {
    v = Value::parse(args);
    p = &v;
  }
  auto r = decode(p);
  return r ? "ok" : r.error().message();
}

TEST(McpParams, DecoderMessages) {
  struct Case {
    std::string args;
    std::string message;
  };
  // The cases fix these rules: null in an optional member reads as absent, and unknown members are
  // ignored. An enum value is either its exact lower-case name or a map with that name as its
  // single key and null as its value, so {"today": null} passes while {"today": 1} and a map of
  // two keys fail. Numbers are not converted: "10", 2.5 and true are all refused as a limit.
  const Case list_cases[] = {
      {"absent", "ok"},
      {R"({"time_range": null, "limit": null})", "ok"},
      {R"({"time_range": "Today"})",
       "unknown variant `Today`, expected one of `today`, `last7_days`, `last30_days`, `this_week`, `last_week`, "
       "`all`"},
      {R"({"time_range": {"today": null}})", "ok"},
      {R"({"time_range": {"today": 1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"time_range": {}})", "invalid value: map, expected map with a single key"},
      {R"({"time_range": {"today": null, "all": null}})", "invalid value: map, expected map with a single key"},
      {R"({"time_range": 3})", "invalid type: integer `3`, expected string or map"},
      {R"({"limit": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"limit": 2.5})", "invalid type: floating point `2.5`, expected usize"},
      {R"({"limit": "10"})", "invalid type: string \"10\", expected usize"},
      {R"({"limit": true})", "invalid type: boolean `true`, expected usize"},
      {R"({"from_date": 5})", "invalid type: integer `5`, expected a string"},
      // Members are decoded in key order: from_date before limit.
      {R"({"limit": -1, "from_date": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"unknown": [1, 2]})", "ok"},
      {R"([1])", "invalid type: sequence, expected struct ListMeetingsParams"},
  };
  for (const auto& c : list_cases) EXPECT_EQ(outcome(decode_list_meetings, c.args), c.message) << c.args;

  // A required member treats null as a wrong type, not as missing, whereas the optional ones
  // accept it. Absent arguments fail here because meeting_id is required; for the listing they
  // were fine.
  const Case transcript_cases[] = {
      {"absent", "missing field `meeting_id`"},
      {R"({"meeting_id": null})", "invalid type: null, expected a string"},
      {R"({"meeting_id": "x", "extra": {"a": 1}})", "ok"},
      {R"({"meeting_id": "x", "include_timestamps": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"meeting_id": "x", "include_timestamps": null, "max_chars": null})", "ok"},
  };
  for (const auto& c : transcript_cases) EXPECT_EQ(outcome(decode_get_transcript, c.args), c.message) << c.args;

  // One missing field is reported at a time: `{}` lacks several but names meeting_id, and only
  // once that is given does `from` come up.
  EXPECT_EQ(outcome(decode_rename_speaker, "{}"), "missing field `meeting_id`");
  EXPECT_EQ(outcome(decode_rename_speaker, R"({"meeting_id": "a", "to": "b"})"), "missing field `from`");
  EXPECT_EQ(outcome(decode_get_meetings, R"({"meeting_ids": "a"})"),
            "invalid type: string \"a\", expected a sequence");
  // Elements are checked one by one, so a single bad element fails the whole list; the message
  // does not give its position.
  EXPECT_EQ(outcome(decode_get_meetings, R"({"meeting_ids": ["a", 1]})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(outcome(decode_meeting_id, "absent"), "missing field `meeting_id`");

  // An operation may be an object or an array of exactly two elements, op then text. Too short and
  // too long arrays have different messages: one element reports the length and the struct, three
  // report that fewer were expected.
  const Case notes_cases[] = {
      {R"({"meeting_id": "m", "operations": [{"op": "append", "text": "x"}]})", "ok"},
      {R"({"meeting_id": "m", "operations": [["prepend", "x"]]})", "ok"},
      {R"({"meeting_id": "m", "operations": [{"op": {"append": null}, "text": "x"}]})", "ok"},
      {R"({"meeting_id": "m", "operations": [{"op": "replace", "text": "x"}]})",
       "unknown variant `replace`, expected `append` or `prepend`"},
      {R"({"meeting_id": "m", "operations": [{"text": "x"}]})", "missing field `op`"},
      {R"({"meeting_id": "m", "operations": [["append"]]})",
       "invalid length 1, expected struct NotesOperation with 2 elements"},
      {R"({"meeting_id": "m", "operations": [[]]})",
       "invalid length 0, expected struct NotesOperation with 2 elements"},
      {R"({"meeting_id": "m", "operations": [["append", "x", "y"]]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"meeting_id": "m", "operations": ["append"]})",
       "invalid type: string \"append\", expected struct NotesOperation"},
      {R"({"meeting_id": "m", "operations": {}})", "invalid type: map, expected a sequence"},
      // Bounds are published, not enforced by decoding.
      {R"({"meeting_id": "m", "operations": []})", "ok"},
  };
  for (const auto& c : notes_cases) EXPECT_EQ(outcome(decode_update_private_notes, c.args), c.message) << c.args;
}

TEST(McpParams, DecodedValues) {
  // Mixes the array form with the object form, and the plain name with the map form of op; all
  // must decode to the same kind of operation, in the order given.
  Value args = Value::parse(
      R"({"meeting_id": "m", "operations": [["prepend", "a"], {"op": {"append": null}, "text": "b"}]})");
  auto notes = decode_update_private_notes(&args);
  ASSERT_TRUE(notes);
  // Stops the test here on a wrong size, since the lines below index the vector.
  ASSERT_EQ(notes->operations.size(), 2u);
  EXPECT_EQ(notes->operations[0].op, NotesOp::Prepend);
  EXPECT_EQ(notes->operations[0].text, "a");
  EXPECT_EQ(notes->operations[1].op, NotesOp::Append);

  Value list = Value::parse(R"({"time_range": "last_week", "limit": 0, "offset": null, "folder_id": " f "})");
  auto p = decode_list_meetings(&list);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->time_range, TimeRange::LastWeek);
  // Zero is kept as sent, so raising it to a usable page size remains the tool's task.
  EXPECT_EQ(p->limit, 0u);
  // A null member leaves the optional empty, which is not the same as zero.
  EXPECT_FALSE(p->offset);
  EXPECT_EQ(p->folder_id, " f ");  // never trimmed by decoding
}

TEST(McpParams, SchemaExamples) {
  // Keys come out sorted, so the text does not depend on the order in which the schema was built.
  EXPECT_EQ(input_schema(Record::MeetingId).dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"meeting_id":{"type":"string"}},)"
            R"("required":["meeting_id"],"type":"object"})");
  // Nested types are held once under $defs and referred to by $ref. The limits of 1 to 20
  // operations and 1 to 20000 characters appear here although the decoder lets an empty list
  // through.
  EXPECT_EQ(
      input_schema(Record::UpdatePrivateNotes).dump(),
      R"({"$defs":{"NotesOp":{"enum":["append","prepend"],"type":"string"},"NotesOperation":{"properties":{"op":{"$ref":"#/$defs/NotesOp","description":"append adds at the end, prepend at the start."},"text":{"description":"Markdown to add.","maxLength":20000,"minLength":1,"type":"string"}},"required":["op","text"],"type":"object"}},"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"meeting_id":{"type":"string"},"operations":{"description":"Applied in order (1 to 20).","items":{"$ref":"#/$defs/NotesOperation"},"maxItems":20,"minItems":1,"type":"array"}},"required":["meeting_id","operations"],"type":"object"})");
  const Value& create = input_schema(Record::CreateFolder);
  EXPECT_EQ(create["required"].dump(), R"(["title"])");
  // An optional member is published with "null" among its types, in line with the decoder
  // accepting null for it.
  EXPECT_EQ(create["properties"]["description"].dump(),
            R"({"description":"What the folder is for.","maxLength":500,"type":["string","null"]})");
  const Value& list = input_schema(Record::ListMeetings);
  // With no required member the key is left out entirely instead of holding an empty array.
  EXPECT_FALSE(list.contains("required"));
  // The names and their order match the list in the decoder's "unknown variant" message, so a new
  // range has to be added to both expectations.
  EXPECT_EQ(list["$defs"].dump(),
            R"({"TimeRange":{"enum":["today","last7_days","last30_days","this_week","last_week","all"],"type":"string"}})");
  // The cap of 200 is only told in the description: there is no "maximum", so a schema check by
  // the client would let 500 through.
  EXPECT_EQ(list["properties"]["limit"].dump(),
            R"({"description":"Meetings per page. Defaults to 50, capped at 200.","format":"uint","minimum":0,"type":["integer","null"]})");
  EXPECT_EQ(empty_input_schema().dump(), R"({"properties":{},"type":"object"})");
}

}  // namespace
}  // namespace sorvalen::mcp
