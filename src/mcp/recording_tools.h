// The agents' recording tools: status, start, stop and retranscription. They
// call the same recording operations as the page's commands, with the shared
// SessionManager and configuration of the AppHandle.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "mcp/params.h"
#include "mcp/tools.h"
#include "recording/worker.h"

namespace sorvalen::mcp::tools {

// {"processing": [{id, progress, title}...newest first], "recording": record or null,
//  "state", "teams_call_detected"}. Never fails.
Result<json::Value> get_recording_status(const AppHandle& app);
// The StartResult as pretty JSON in declaration order (the one tool whose
// keys are not sorted).
Result<std::string> start_recording(const AppHandle& app);
// The stopped meeting's row.
Result<json::Value> stop_recording(const AppHandle& app);
// Starts the retranscription in the background: {"meeting_id", "status":
// "started"}. The meeting counts as being transcribed from before the answer.
Result<json::Value> retranscribe_meeting(const AppHandle& app, const MeetingIdParams& params);

// The background task of retranscribe_meeting, for the meeting it claimed: a
// failure is logged "[mcp] retranscribe {}: {}"; `session:changed` is sent in
// every case.
void retranscribe_task(const AppHandle& app, worker::Transcribing claim);

}  // namespace sorvalen::mcp::tools
