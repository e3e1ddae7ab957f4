// The agents' reading tools over meetings: rows, listing, reading up to ten
// meetings and paging through a transcript; and the helpers the other meeting
// tools share (lookup by the agent's id, paging, speaker lists).
//
// Each tool returns its JSON result (written sorted by the registry) or its
// English error text. They only read the library, without locks of their own,
// on the calling thread; none throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcp/library_index.h"
#include "mcp/params.h"
#include "mcp/tools.h"
#include "store/folders.h"
#include "store/session.h"
#include "store/transcript.h"

namespace sorvalen::mcp::tools {

// "%Y-%m-%dT%H:%M" of the local start written in a session id, or nothing
// when the id has neither session-id form.
std::optional<std::string> meeting_date(std::string_view id);

// date, duration_minutes, folders, has_summary, has_transcript, id,
// participants, state, title. Reads the participants file, probes the
// transcript file and reads the folder list (or takes the one given).
json::Value meeting_row(const session::SessionRecord& record);
json::Value meeting_row(const session::SessionRecord& record, const std::vector<folders::Folder>& folder_list);

struct Page {
  std::vector<session::SessionRecord> records;
  std::size_t total_count = 0;
  std::optional<std::size_t> next_offset;
};
// The records from `offset` on, at most `limit` (at least 1) of them.
Page paginate(std::vector<session::SessionRecord> records, std::uint64_t offset, std::uint64_t limit);
// The same over meetings of the library index: only the page's records are copied.
Page paginate(const std::vector<MeetingRef>& meetings, std::uint64_t offset, std::uint64_t limit);
// The Page as {"meetings": rows, "next_offset", "total_count"}.
json::Value page_value(const Page& page);

// The meeting an agent names: the id trimmed; an id holding "/" or "\" or
// one whose record does not load gives "Meeting '{}' not found." with the id
// as the agent passed it.
Result<session::SessionRecord> lookup_meeting(std::string_view meeting_id);

// Each distinct speaker label, in order of first appearance (exact comparison).
std::vector<std::string> speaker_list(const std::vector<session::Segment>& segments);

// A count parameter as a tool uses it: `fallback` when absent, then brought
// within [low, high].
std::uint64_t effective_count(std::optional<std::uint64_t> value, std::uint64_t fallback, std::uint64_t low,
                              std::uint64_t high);

// A text file's content as the tools show it: text that is not valid UTF-8
// counts as unreadable (empty), so that it never reaches a reply.
std::string readable_text(std::string text);

Result<json::Value> list_meetings(const AppHandle& app, const ListMeetingsParams& params);
Result<json::Value> get_meetings(const AppHandle& app, const GetMeetingsParams& params);
Result<json::Value> get_meeting_transcript(const AppHandle& app, const GetTranscriptParams& params);

}  // namespace sorvalen::mcp::tools
