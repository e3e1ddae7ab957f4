// The agents' editing tools: a meeting's title, a speaker label of its
// transcript and its private notes. Each successful call writes its files and
// then emits `session:changed` once with the meeting's id; a failed call
// emits nothing.
//
// Locks: each tool does its load-change-save under the session's store lock
// (so a concurrent pipeline save is never undone, and a meeting deleted
// meanwhile gets no file back). Any thread; none throws.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "mcp/params.h"
#include "mcp/tools.h"

namespace sorvalen::mcp::tools {

Result<json::Value> rename_meeting(const AppHandle& app, const RenameMeetingParams& params);
Result<json::Value> rename_speaker(const AppHandle& app, const RenameSpeakerParams& params);
Result<json::Value> update_private_notes(const AppHandle& app, const UpdatePrivateNotesParams& params);

}  // namespace sorvalen::mcp::tools
