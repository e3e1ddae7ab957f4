// The agents' summary and question tools. `generate_summary` makes a
// meeting's summary through the same operation as the page's command and
// waits for it; `query_meetings` asks the service a free question over a
// context built from stored meeting material (titles, dates, participants,
// summaries, private notes, and the transcripts of meetings the agent names).
//
// Both block their calling thread for the whole request (up to the chat
// call's 180 s limit per request); they hold no lock of their own while they
// wait. `query_meetings` changes nothing and emits nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "mcp/params.h"
#include "mcp/tools.h"
#include "store/session.h"

namespace sorvalen::mcp::tools {

// The most characters (code points) of meeting material in one question's
// context; the block that reaches it is cut, and its line feed comes after.
inline constexpr std::size_t QUERY_CONTEXT_MAX_CHARS = 150'000;
// The most meetings an agent may name in one question.
inline constexpr std::size_t kQueryMaxMeetingIds = 10;

// The question prompt; "{context}" and "{question}" are filled in one pass,
// so a placeholder inside the meeting material or the question stays as it is.
extern const std::string_view QUERY_PROMPT_TEMPLATE;

// {"meeting_id", "summary" (text or null), "title"} of the meeting after the
// summary; emits `session:changed` once after a success.
Result<json::Value> generate_summary(const AppHandle& app, const MeetingIdParams& params);

// {"answer", "meetings_used": [ids in context order]}.
Result<json::Value> query_meetings(const AppHandle& app, const QueryMeetingsParams& params);

// Takes the next id off the front of `remaining` and loads its meeting (the
// id trimmed; "Meeting '{}' not found." with the id as given). Nothing when
// no id is left.
Result<std::optional<session::SessionRecord>> next_requested_meeting(std::span<const std::string>& remaining);

// The context block of one meeting (header line, participants, summary,
// private notes, and the transcript when asked for).
std::string meeting_block(const session::SessionRecord& record, bool with_transcript);

// The prompt for one question over a context.
std::string query_prompt(std::string_view context, std::string_view question);

}  // namespace sorvalen::mcp::tools
