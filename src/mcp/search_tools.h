// The agents' search tools: meetings ranked by keywords found in their
// title, summary and private notes, and transcript passages holding the
// keywords with their neighbouring lines. Read-only, no events, no locks of
// their own; any thread; none throws.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "mcp/params.h"
#include "mcp/tools.h"

namespace sorvalen::mcp::tools {

Result<json::Value> search_meetings(const AppHandle& app, const SearchMeetingsParams& params);
Result<json::Value> search_transcripts(const AppHandle& app, const SearchTranscriptsParams& params);

}  // namespace sorvalen::mcp::tools
