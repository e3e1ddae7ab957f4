// The parameter records of the MCP tools: what each tool's `arguments` object
// decodes into, and the JSON Schema that `tools/list` publishes for it.
//
// Every record is described once by a field table (name, kind, required,
// description, bounds); both the decoder and the schema generator walk that
// table, so a published schema and what the decoder accepts cannot drift
// apart. Decoding follows the same rules for every record:
//   - absent `arguments` counts as an empty object;
//   - members are walked in key (byte) order; unknown keys are skipped;
//   - the first failure ends decoding; then the first required field (in
//     declaration order) that was absent is reported missing;
//   - schema bounds (lengths, item counts) are published, not enforced here:
//     the tools make their own checks.
// Decoder messages ("missing field `x`", "invalid type: …, expected …", …) are
// part of the interface; the registry wraps them in
// "failed to deserialize parameters: {}".
//
// Schemas are built on first use and kept for the life of the process; every
// function here is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace sorvalen::mcp {

enum class TimeRange { Today, Last7Days, Last30Days, ThisWeek, LastWeek, All };
enum class NotesOp { Append, Prepend };

struct NotesOperation {
  NotesOp op = NotesOp::Append;
  std::string text;
};

struct ListMeetingsParams {
  std::optional<TimeRange> time_range;
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;
  std::optional<std::string> folder_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

struct GetMeetingsParams {
  std::vector<std::string> meeting_ids;
};

struct GetTranscriptParams {
  std::string meeting_id;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> max_chars;
  std::optional<bool> include_timestamps;
};

struct SearchMeetingsParams {
  std::optional<std::vector<std::string>> keywords;
  std::optional<std::string> participant;
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;
  std::optional<std::string> folder_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

struct SearchTranscriptsParams {
  std::vector<std::string> keywords;
  std::optional<std::vector<std::string>> meeting_ids;
  std::optional<std::string> speaker;
  std::optional<std::string> participant;
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;
  std::optional<std::uint64_t> limit;
};

struct QueryMeetingsParams {
  std::string query;
  std::optional<std::vector<std::string>> meeting_ids;
};

struct MeetingIdParams {
  std::string meeting_id;
};

struct UpdatePrivateNotesParams {
  std::string meeting_id;
  std::vector<NotesOperation> operations;
};

struct RenameMeetingParams {
  std::string meeting_id;
  std::string title;
};

struct RenameSpeakerParams {
  std::string meeting_id;
  std::string from;
  std::string to;
};

struct CreateFolderParams {
  std::string title;
  std::optional<std::string> description;
};

struct UpdateFolderParams {
  std::string folder_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
};

struct FolderIdParams {
  std::string folder_id;
};

struct FolderMeetingParams {
  std::string folder_id;
  std::string meeting_id;
};

// The records, for looking up their schema.
enum class Record {
  ListMeetings,
  GetMeetings,
  GetTranscript,
  SearchMeetings,
  SearchTranscripts,
  QueryMeetings,
  MeetingId,
  UpdatePrivateNotes,
  RenameMeeting,
  RenameSpeaker,
  CreateFolder,
  UpdateFolder,
  FolderId,
  FolderMeeting,
};

// The published input schema of a record (built once, then shared).
const json::Value& input_schema(Record record);
// The schema of the tools without parameters: {"properties": {}, "type": "object"}.
const json::Value& empty_input_schema();

// Decoders: `arguments` is the call's `arguments` member, or nullptr when it
// is absent. A failure's message is the decoder message alone.
Result<ListMeetingsParams> decode_list_meetings(const json::Value* arguments);
Result<GetMeetingsParams> decode_get_meetings(const json::Value* arguments);
Result<GetTranscriptParams> decode_get_transcript(const json::Value* arguments);
Result<SearchMeetingsParams> decode_search_meetings(const json::Value* arguments);
Result<SearchTranscriptsParams> decode_search_transcripts(const json::Value* arguments);
Result<QueryMeetingsParams> decode_query_meetings(const json::Value* arguments);
Result<MeetingIdParams> decode_meeting_id(const json::Value* arguments);
Result<UpdatePrivateNotesParams> decode_update_private_notes(const json::Value* arguments);
Result<RenameMeetingParams> decode_rename_meeting(const json::Value* arguments);
Result<RenameSpeakerParams> decode_rename_speaker(const json::Value* arguments);
Result<CreateFolderParams> decode_create_folder(const json::Value* arguments);
Result<UpdateFolderParams> decode_update_folder(const json::Value* arguments);
Result<FolderIdParams> decode_folder_id(const json::Value* arguments);
Result<FolderMeetingParams> decode_folder_meeting(const json::Value* arguments);

// Exact-name lookups ("unknown variant `{}`, expected …" otherwise).
Result<TimeRange> time_range_from_name(std::string_view name);
Result<NotesOp> notes_op_from_name(std::string_view name);

}  // namespace sorvalen::mcp
