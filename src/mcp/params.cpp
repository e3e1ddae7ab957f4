/*
 * Turns the JSON arguments of a tool call into typed parameter structs and generates the JSON
 * Schema for the same records. Both directions start from the field table in `spec`:
 * `decode_record` checks the call's members against it and yields a `Decoded` bag of normalised
 * JSON, from which the `decode_*` functions fill their structs by field name, while `build_schema`
 * turns the same rows into properties. Failures travel back as `Result` messages through `SV_TRY`,
 * so the first one ends the decoding. The shared state is function-local statics that are filled
 * on first use and then only read.
 */
#include "mcp/params.h"

#include <array>
#include <map>
#include <mutex>
#include <span>

namespace sorvalen::mcp {
namespace {

using json::Value;

// Written as `$schema` by `build_schema`; the schema for tools without parameters does not carry
// it.
constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// The position of a name is its `TimeRange` value: `time_range_from_name` casts the index, so
// "this_week" at index 3 becomes `TimeRange::ThisWeek`. Reordering this list without the enum
// would silently select another range.
constexpr std::array<std::string_view, 6> kTimeRangeNames = {"today",     "last7_days", "last30_days",
                                                             "this_week", "last_week",  "all"};
// Same order as `NotesOp`, for the same index cast. Having exactly two names also selects the
// "`append` or `prepend`" wording in error messages.
constexpr std::array<std::string_view, 2> kNotesOpNames = {"append", "prepend"};

// The kind fixes how a field is decoded, its schema shape and whether it is required. The `Opt`
// kinds also accept null; the others reject it.
enum class Kind { Text, OptText, OptCount, OptFlag, TextList, OptTextList, OptTimeRange, OperationList };

// Read by the decoder and by the schema's `required` list. A new mandatory kind must be added
// here, otherwise a null would be dropped as absent and its absence would go unreported.
bool is_required(Kind kind) {
  return kind == Kind::Text || kind == Kind::TextList || kind == Kind::OperationList;
}

// One row of the table, filled by position: a field with bounds but no description needs `{}` in
// between, as the title of `RenameMeeting` shows. The views do not own their text, so they must
// point at string literals or other static storage.
struct FieldSpec {
  std::string_view name;
  Kind kind;
  std::string_view description = {};
  std::optional<std::uint64_t> min = {};  // minLength / minItems
  std::optional<std::uint64_t> max = {};  // maxLength / maxItems
};

// The order of `fields` matters: it decides which missing field is reported first and the order of
// the schema's `required` array. `type_name` appears in the error for arguments that are not an
// object.
struct RecordSpec {
  std::string_view type_name;
  std::vector<FieldSpec> fields;
};

// Texts used by several records are kept here once, so that the same filter reads the same in each
// tool's schema.
constexpr std::string_view kFromDate = "Only meetings on or after this date (YYYY-MM-DD, local time).";
constexpr std::string_view kToDate = "Only meetings on or before this date (YYYY-MM-DD, local time).";
constexpr std::string_view kNextOffset = "Meetings to skip; pass next_offset from the previous page.";

// Returns a reference that stays valid for the life of the process. Field names here must match
// the strings passed to the `Decoded` getters further down; a mismatch on a required field throws,
// and one on an optional field reads as absent.
const RecordSpec& spec(Record record) {
  static const std::map<Record, RecordSpec> specs = {
      {Record::ListMeetings,
       {"ListMeetingsParams",
        {{"time_range", Kind::OptTimeRange,
          "Preset range in local time. Weeks start on Monday. Ignored when from_date or to_date is given. "
          "Defaults to all."},
         {"from_date", Kind::OptText, kFromDate},
         {"to_date", Kind::OptText, kToDate},
         {"folder_id", Kind::OptText, "Only meetings in this folder (from list_meeting_folders)."},
         {"limit", Kind::OptCount, "Meetings per page. Defaults to 50, capped at 200."},
         {"offset", Kind::OptCount, kNextOffset}}}},
      {Record::GetMeetings, {"GetMeetingsParams", {{"meeting_ids", Kind::TextList, "Meeting IDs (max 10)."}}}},
      {Record::GetTranscript,
       {"GetTranscriptParams",
        {{"meeting_id", Kind::Text},
         {"offset", Kind::OptCount,
          "Index of the first transcript segment to return; pass next_offset to continue, or segment_index "
          "from search_transcripts to jump to a passage."},
         {"max_chars", Kind::OptCount, "Maximum transcript characters per call. Defaults to 40000, capped at 80000."},
         {"include_timestamps", Kind::OptFlag,
          "Prefix each line with [hh:mm:ss] since recording start. Defaults to true."}}}},
      {Record::SearchMeetings,
       {"SearchMeetingsParams",
        {{"keywords", Kind::OptTextList,
          "Groups of words to look for in the title, summary and private notes. All words of one entry must "
          "appear; entries are alternatives (OR). Case and accents are ignored. Omit to browse by filters only."},
         {"participant", Kind::OptText, "Participant or speaker name (partial match)."},
         {"from_date", Kind::OptText, kFromDate},
         {"to_date", Kind::OptText, kToDate},
         {"folder_id", Kind::OptText, "Only meetings in this folder."},
         {"limit", Kind::OptCount, "Meetings per page. Defaults to 30, capped at 100."},
         {"offset", Kind::OptCount, kNextOffset}}}},
      {Record::SearchTranscripts,
       {"SearchTranscriptsParams",
        {{"keywords", Kind::TextList,
          "Groups of words to find in what was said. All words of one entry must appear in the same utterance; "
          "entries are alternatives (OR). Case and accents are ignored."},
         {"meeting_ids", Kind::OptTextList, "Restrict to these meetings."},
         {"speaker", Kind::OptText, "Only utterances by this speaker (partial match)."},
         {"participant", Kind::OptText, "Only meetings where this person took part (partial match)."},
         {"from_date", Kind::OptText, kFromDate},
         {"to_date", Kind::OptText, kToDate},
         {"limit", Kind::OptCount, "Maximum passages. Defaults to 20, capped at 100."}}}},
      {Record::QueryMeetings,
       {"QueryMeetingsParams",
        {{"query", Kind::Text, "Question about the meetings, in natural language."},
         {"meeting_ids", Kind::OptTextList,
          "Limit the context to these meetings (max 10); their transcripts are included. Without it, the "
          "summaries and private notes of the most recent meetings are used."}}}},
      {Record::MeetingId, {"MeetingIdParams", {{"meeting_id", Kind::Text}}}},
      {Record::UpdatePrivateNotes,
       {"UpdatePrivateNotesParams",
        {{"meeting_id", Kind::Text},
         {"operations", Kind::OperationList, "Applied in order (1 to 20).", 1, 20}}}},
      {Record::RenameMeeting,
       {"RenameMeetingParams", {{"meeting_id", Kind::Text}, {"title", Kind::Text, {}, 1, 200}}}},
      {Record::RenameSpeaker,
       {"RenameSpeakerParams",
        {{"meeting_id", Kind::Text},
         {"from", Kind::Text, "Current speaker label, exactly as shown in the transcript (e.g. \"Outros\")."},
         {"to", Kind::Text, "New speaker name."}}}},
      {Record::CreateFolder,
       {"CreateFolderParams",
        {{"title", Kind::Text, {}, 1, 100}, {"description", Kind::OptText, "What the folder is for.", {}, 500}}}},
      {Record::UpdateFolder,
       {"UpdateFolderParams",
        {{"folder_id", Kind::Text},
         {"title", Kind::OptText, "New name; omit to keep.", 1, 100},
         {"description", Kind::OptText, "New description; an empty string clears it, omit to keep.", {}, 500}}}},
      {Record::FolderId, {"FolderIdParams", {{"folder_id", Kind::Text}}}},
      {Record::FolderMeeting, {"FolderMeetingParams", {{"folder_id", Kind::Text}, {"meeting_id", Kind::Text}}}},
  };
  // `at` throws for a `Record` without an entry, so a new enumerator needs a row in the map above
  // before anything looks it up.
  return specs.at(record);
}

// ---- decoding -----------------------------------------------------------

// "`a` or `b`" for two names, "one of `a`, `b`, …" for more.
std::string expected_variants(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// The comparison is exact and case-sensitive: "last_week" gives index 4, while "Last_Week" fails
// with the list of accepted names.
Result<std::size_t> variant_by_name(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return fail("unknown variant `" + std::string(name) + "`, expected " + expected_variants(names));
}

// A unit variant: its name as a string, or a one-member object {name: null}.
Result<std::size_t> decode_variant(const Value& v, std::span<const std::string_view> names) {
  // Both forms give the same index: "append" and {"append": null} yield 0. In the object form the
  // key is checked before the value, so {"x": 1} reports the unknown variant and {"append": 1} the
  // wrong value type.
  if (v.is_string()) return variant_by_name(v.get_ref<const std::string&>(), names);
  if (v.is_object()) {
    if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
    auto it = v.begin();
    std::size_t index = SV_TRY(variant_by_name(it.key(), names));
    if (!it.value().is_null()) return fail(json::invalid_type(it.value(), "unit variant"));
    return index;
  }
  return fail(json::invalid_type(v, "string or map"));
}

Result<Value> decode_text(const Value& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  return v;
}

// A JSON parser that stores non-negative integers as unsigned lets 50 through the first test. -1
// is an integer but not unsigned, so it gets the "invalid value" message; 50.0 is a float and gets
// "invalid type".
Result<Value> decode_count(const Value& v) {
  if (v.is_number_unsigned()) return v;
  if (v.is_number_integer()) return fail("invalid value: integer `" + v.dump() + "`, expected usize");
  return fail(json::invalid_type(v, "usize"));
}

// The items are only checked here, with the first non-string ending the decoding; the array itself
// is returned unchanged. An empty array passes.
Result<Value> decode_text_list(const Value& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  for (const auto& item : v) SV_TRY(decode_text(item));
  return v;
}

// Stores the bare name whichever form was sent, which is what lets `Decoded::operations` read it
// back as a string.
Result<Value> decode_notes_op(const Value& v) {
  std::size_t index = SV_TRY(decode_variant(v, kNotesOpNames));
  return Value(kNotesOpNames[index]);
}

// One NotesOperation: {"op", "text"} (same member rules as a record) or the
// two-element array [op, text]. Normalised to the object form.
Result<Value> decode_operation(const Value& v) {
  Value out = Value::object();
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "op") out["op"] = SV_TRY(decode_notes_op(it.value()));
      else if (it.key() == "text") out["text"] = SV_TRY(decode_text(it.value()));
    }
    // Runs after the members present have been decoded, so a bad `text` is reported before a
    // missing `op`. With both absent, `op` is named.
    for (const char* name : {"op", "text"})
      if (!out.contains(name)) return fail("missing field `" + std::string(name) + "`");
    return out;
  }
  // Elements are decoded before the length is fully judged, which decides the message: ["append"]
  // gives "invalid length 1", ["x"] gives the unknown variant, and ["append", "a", "b"] decodes
  // two elements and then gives "invalid length 3".
  if (v.is_array()) {
    if (v.empty()) return fail("invalid length 0, expected struct NotesOperation with 2 elements");
    out["op"] = SV_TRY(decode_notes_op(v[0]));
    if (v.size() < 2) return fail("invalid length 1, expected struct NotesOperation with 2 elements");
    out["text"] = SV_TRY(decode_text(v[1]));
    if (v.size() > 2) return fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return out;
  }
  return fail(json::invalid_type(v, "struct NotesOperation"));
}

// Checks one non-absent member and returns the form `Decoded` expects for its kind. Variants and
// operations are normalised; the other kinds come back as they were sent.
Result<Value> decode_field(Kind kind, const Value& v) {
  switch (kind) {
    case Kind::Text:
    case Kind::OptText: return decode_text(v);
    case Kind::OptCount: return decode_count(v);
    case Kind::OptFlag:
      if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"));
      return v;
    case Kind::TextList:
    case Kind::OptTextList: return decode_text_list(v);
    case Kind::OptTimeRange: {
      std::size_t index = SV_TRY(decode_variant(v, kTimeRangeNames));
      return Value(kTimeRangeNames[index]);
    }
    case Kind::OperationList: {
      if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
      Value out = Value::array();
      // Rebuilds the list in the same order with each item in object form, because
      // `Decoded::operations` looks up "op" and "text" by key. An empty list passes.
      for (const auto& item : v) out.push_back(SV_TRY(decode_operation(item)));
      return out;
    }
  }
  // Reached only if `kind` holds a value outside the enum, since each enumerator returns above.
  return fail("unknown field kind");
}

// The validated, normalised members of one record; null optional members
// are left out, so "absent" and "null" read the same.
class Decoded {
 public:
  // Expects members that `decode_record` has already checked. The getters do not validate again:
  // `text`, `text_list` and `operations` throw if the member is missing, and a getter that does
  // not suit the field's kind throws on the JSON type.
  explicit Decoded(Value members) : m_members(std::move(members)) {}

  std::string text(std::string_view name) const { return m_members.at(std::string(name)).get<std::string>(); }
  std::optional<std::string> opt_text(std::string_view name) const {
    if (const Value* v = find(name)) return v->get<std::string>();
    return std::nullopt;
  }
  std::optional<std::uint64_t> opt_count(std::string_view name) const {
    if (const Value* v = find(name)) return v->get<std::uint64_t>();
    return std::nullopt;
  }
  std::optional<bool> opt_flag(std::string_view name) const {
    if (const Value* v = find(name)) return v->get<bool>();
    return std::nullopt;
  }
  std::vector<std::string> text_list(std::string_view name) const {
    return m_members.at(std::string(name)).get<std::vector<std::string>>();
  }
  std::optional<std::vector<std::string>> opt_text_list(std::string_view name) const {
    if (const Value* v = find(name)) return v->get<std::vector<std::string>>();
    return std::nullopt;
  }
  std::optional<TimeRange> opt_time_range(std::string_view name) const {
    // Dereferenced without a check because `decode_field` stored a name taken from the same table
    // this lookup uses.
    if (const Value* v = find(name)) return *time_range_from_name(v->get<std::string>());
    return std::nullopt;
  }
  // Keeps the order of the call. The unchecked dereference and `at` calls rely on
  // `decode_operation` having put a known `op` name and a string `text` in each item.
  std::vector<NotesOperation> operations(std::string_view name) const {
    std::vector<NotesOperation> out;
    for (const auto& item : m_members.at(std::string(name)))
      out.push_back({*notes_op_from_name(item.at("op").get<std::string>()), item.at("text").get<std::string>()});
    return out;
  }

 private:
  // The pointer refers into `m_members` and is valid only as long as this object; the getters copy
  // the value out before returning.
  const Value* find(std::string_view name) const {
    auto it = m_members.find(std::string(name));
    return it == m_members.end() ? nullptr : &*it;
  }
  Value m_members;
};

// Works in two passes: decode what is present, then look for what is missing. For `RenameSpeaker`,
// {"to": 5} therefore reports the wrong type of `to`, although `meeting_id` and `from` are absent
// too.
Result<Decoded> decode_record(Record record, const Value* arguments) {
  const RecordSpec& s = spec(record);
  // Static so that the `args` reference below has a lasting object to bind to when the call brings
  // no arguments.
  static const Value empty = Value::object();
  const Value& args = (arguments == nullptr || arguments->is_null()) ? empty : *arguments;
  if (!args.is_object()) return fail(json::invalid_type(args, "struct " + std::string(s.type_name)));

  Value members = Value::object();
  for (auto it = args.begin(); it != args.end(); ++it) {  // key (byte) order
    for (const FieldSpec& f : s.fields) {
      if (f.name != it.key()) continue;
      // Applies to optional fields only. A null in a required field goes on to `decode_field` and
      // fails as a wrong type, not as a missing field.
      if (!is_required(f.kind) && it.value().is_null()) break;  // null optional: absent
      members[it.key()] = SV_TRY(decode_field(f.kind, it.value()));
      break;
    }
  }
  // Walks the table, not the arguments, so an empty call to `RenameSpeaker` names `meeting_id`,
  // its first field.
  for (const FieldSpec& f : s.fields)
    if (is_required(f.kind) && !members.contains(std::string(f.name)))
      return fail("missing field `" + std::string(f.name) + "`");
  return Decoded(std::move(members));
}

// ---- schemas ------------------------------------------------------------

Value enum_schema(std::span<const std::string_view> names) {
  Value out = {{"type", "string"}, {"enum", Value::array()}};
  for (auto name : names) out["enum"].push_back(name);
  return out;
}

// The double braces make an object with one member; a single pair would build a two-element array.
Value ref(std::string_view name) { return {{"$ref", "#/$defs/" + std::string(name)}}; }

// Looks at the schema's own `type`, which is a string such as "array" or a list such as ["string",
// "null"]. A schema built on `anyOf` has no `type` and gives false; the type of an array's `items`
// is not considered.
bool type_includes(const Value& schema, std::string_view type) {
  auto it = schema.find("type");
  if (it == schema.end()) return false;
  if (it->is_string()) return it->get<std::string>() == type;
  for (const auto& t : *it)
    if (t.get<std::string>() == type) return true;
  return false;
}

// The property schema of one field: kind, then description, then bounds.
Value property_schema(const FieldSpec& f, Value& defs) {
  Value p;
  switch (f.kind) {
    case Kind::Text: p = {{"type", "string"}}; break;
    case Kind::OptText: p = {{"type", {"string", "null"}}}; break;
    // The minimum of 0 mirrors `decode_count`, which refuses negative integers.
    case Kind::OptCount: p = {{"type", {"integer", "null"}}, {"format", "uint"}, {"minimum", 0}}; break;
    case Kind::OptFlag: p = {{"type", {"boolean", "null"}}}; break;
    case Kind::TextList: p = {{"type", "array"}, {"items", {{"type", "string"}}}}; break;
    case Kind::OptTextList: p = {{"type", {"array", "null"}}, {"items", {{"type", "string"}}}}; break;
    case Kind::OptTimeRange:
      // Shared definitions are added to the caller's `defs` as a side effect, so a record gets
      // just those its fields refer to. A second field of this kind would write the same entry
      // again.
      defs["TimeRange"] = enum_schema(kTimeRangeNames);
      p = {{"anyOf", {ref("TimeRange"), {{"type", "null"}}}}};
      break;
    case Kind::OperationList: {
      // `NotesOperation` refers to `NotesOp`, so both must end up in `defs` or the reference would
      // dangle.
      defs["NotesOp"] = enum_schema(kNotesOpNames);
      Value op = ref("NotesOp");
      // Draft 2020-12 allows other keywords beside `$ref`, so the description can sit next to it.
      op["description"] = "append adds at the end, prepend at the start.";
      // The bounds on an operation's text are written here because the table row's `min` and `max`
      // describe the list: for `operations` they become 1 to 20 items.
      Value text = {{"type", "string"}, {"description", "Markdown to add."}, {"minLength", 1}, {"maxLength", 20000}};
      defs["NotesOperation"] = {{"type", "object"},
                                {"properties", {{"op", std::move(op)}, {"text", std::move(text)}}},
                                {"required", {"op", "text"}}};
      p = {{"type", "array"}, {"items", ref("NotesOperation")}};
      break;
    }
  }
  // Must follow the switch, where each case assigns `p` as a whole and would wipe out anything set
  // earlier.
  if (!f.description.empty()) p["description"] = f.description;
  // The type decides what the row's bounds mean. The optional title of `UpdateFolder` has type
  // ["string", "null"] and bounds 1 and 100, which gives `minLength` 1 and `maxLength` 100; an
  // array type turns them into item counts instead.
  if (type_includes(p, "string")) {
    if (f.min) p["minLength"] = *f.min;
    if (f.max) p["maxLength"] = *f.max;
  }
  if (type_includes(p, "array")) {
    if (f.min) p["minItems"] = *f.min;
    if (f.max) p["maxItems"] = *f.max;
  }
  return p;
}

// Builds the whole schema of one record. `defs` is filled while the properties are generated, so
// it can be attached only after the loop.
Value build_schema(Record record) {
  const RecordSpec& s = spec(record);
  Value defs = Value::object();
  Value schema = {{"type", "object"}, {"properties", Value::object()}};
  Value required = Value::array();
  for (const FieldSpec& f : s.fields) {
    schema["properties"][std::string(f.name)] = property_schema(f, defs);
    if (is_required(f.kind)) required.push_back(f.name);
  }
  // `required` and `$defs` are left out when empty: `ListMeetings` has only optional fields and
  // gets no `required`, but its `time_range` brings in `$defs`.
  if (!required.empty()) schema["required"] = std::move(required);
  schema["$schema"] = kSchemaDialect;
  if (!defs.empty()) schema["$defs"] = std::move(defs);
  return schema;
}

}  // namespace

// The reference stays valid for the life of the process. The first call pays for all the records,
// and a record outside the range built below makes `at` throw.
const json::Value& input_schema(Record record) {
  // Built once for every record on first use; immutable afterwards.
  static const std::map<Record, Value> schemas = [] {
    std::map<Record, Value> out;
    // Relies on the `Record` values running from 0 without gaps and on `FolderMeeting` being the
    // last. An enumerator added after it would be skipped unless this bound moves too.
    for (int r = 0; r <= static_cast<int>(Record::FolderMeeting); ++r)
      out.emplace(static_cast<Record>(r), build_schema(static_cast<Record>(r)));
    return out;
  }();
  return schemas.at(record);
}

const json::Value& empty_input_schema() {
  static const Value schema = {{"type", "object"}, {"properties", Value::object()}};
  return schema;
}

// The cast is valid because the index comes from `kTimeRangeNames`, whose order follows the enum.
// An unknown name returns the failure before any cast.
Result<TimeRange> time_range_from_name(std::string_view name) {
  return static_cast<TimeRange>(SV_TRY(variant_by_name(name, kTimeRangeNames)));
}

// Index 0 is `Append` and 1 is `Prepend`, as in `kNotesOpNames`.
Result<NotesOp> notes_op_from_name(std::string_view name) {
  return static_cast<NotesOp>(SV_TRY(variant_by_name(name, kNotesOpNames)));
}

// As in the decoders below, the struct is filled by position, so the getters must follow its
// member order. Swapping `from_date` and `to_date` would still compile. Absent and null members
// become `nullopt`; defaults such as the page size are not filled in here.
Result<ListMeetingsParams> decode_list_meetings(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::ListMeetings, arguments));
  return ListMeetingsParams{d.opt_time_range("time_range"), d.opt_text("from_date"), d.opt_text("to_date"),
                            d.opt_text("folder_id"),        d.opt_count("limit"),    d.opt_count("offset")};
}

Result<GetMeetingsParams> decode_get_meetings(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::GetMeetings, arguments));
  return GetMeetingsParams{d.text_list("meeting_ids")};
}

// `offset` and `max_chars` share a type, so their order here is not checked by the compiler. An
// absent `include_timestamps` stays distinct from false.
Result<GetTranscriptParams> decode_get_transcript(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::GetTranscript, arguments));
  return GetTranscriptParams{d.text("meeting_id"), d.opt_count("offset"), d.opt_count("max_chars"),
                             d.opt_flag("include_timestamps")};
}

// No field is required, so a call without arguments succeeds with each filter unset. An empty
// `keywords` array is kept as an empty list, distinct from `nullopt`.
Result<SearchMeetingsParams> decode_search_meetings(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::SearchMeetings, arguments));
  return SearchMeetingsParams{d.opt_text_list("keywords"), d.opt_text("participant"), d.opt_text("from_date"),
                              d.opt_text("to_date"),       d.opt_text("folder_id"),   d.opt_count("limit"),
                              d.opt_count("offset")};
}

// `keywords` is required here, unlike in `decode_search_meetings`: leaving it out fails with
// "missing field `keywords`", though an empty array passes.
Result<SearchTranscriptsParams> decode_search_transcripts(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::SearchTranscripts, arguments));
  return SearchTranscriptsParams{d.text_list("keywords"), d.opt_text_list("meeting_ids"), d.opt_text("speaker"),
                                 d.opt_text("participant"), d.opt_text("from_date"),       d.opt_text("to_date"),
                                 d.opt_count("limit")};
}

Result<QueryMeetingsParams> decode_query_meetings(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::QueryMeetings, arguments));
  return QueryMeetingsParams{d.text("query"), d.opt_text_list("meeting_ids")};
}

Result<MeetingIdParams> decode_meeting_id(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::MeetingId, arguments));
  return MeetingIdParams{d.text("meeting_id")};
}

// The operations arrive already normalised, so object and array forms sent in one call end up as
// the same struct, in the order given.
Result<UpdatePrivateNotesParams> decode_update_private_notes(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::UpdatePrivateNotes, arguments));
  return UpdatePrivateNotesParams{d.text("meeting_id"), d.operations("operations")};
}

Result<RenameMeetingParams> decode_rename_meeting(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::RenameMeeting, arguments));
  return RenameMeetingParams{d.text("meeting_id"), d.text("title")};
}

// Three strings in a row: `from` and `to` must keep this order, or the rename would run the other
// way without a compile error.
Result<RenameSpeakerParams> decode_rename_speaker(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::RenameSpeaker, arguments));
  return RenameSpeakerParams{d.text("meeting_id"), d.text("from"), d.text("to")};
}

Result<CreateFolderParams> decode_create_folder(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::CreateFolder, arguments));
  return CreateFolderParams{d.text("title"), d.opt_text("description")};
}

// An empty description is kept as an empty string, while null and absent both become `nullopt`.
// The two cases must stay apart, since one clears the text and the other keeps it.
Result<UpdateFolderParams> decode_update_folder(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::UpdateFolder, arguments));
  return UpdateFolderParams{d.text("folder_id"), d.opt_text("title"), d.opt_text("description")};
}

Result<FolderIdParams> decode_folder_id(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::FolderId, arguments));
  return FolderIdParams{d.text("folder_id")};
}

// Both ids are plain strings, so the compiler would not notice them swapped; the folder comes
// first, as in the struct.
Result<FolderMeetingParams> decode_folder_meeting(const json::Value* arguments) {
  Decoded d = SV_TRY(decode_record(Record::FolderMeeting, arguments));
  return FolderMeetingParams{d.text("folder_id"), d.text("meeting_id")};
}

}  // namespace sorvalen::mcp
