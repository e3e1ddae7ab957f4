// The commands whose bodies belong to the command layer itself.
#pragma once

#include <map>
#include <string>

#include "app/commands/command.h"

namespace sorvalen::commands {

Outcome update_title(app::AppState& state, const Args& args);
Outcome delete_session(app::AppState& state, const Args& args);
Outcome update_corrections(app::AppState& state, const Args& args);
Outcome add_session_to_folder(app::AppState& state, const Args& args);
Outcome preview_meeting_package(app::AppState& state, const Args& args);
Outcome take_pending_package(app::AppState& state, const Args& args);
// The user declined the package the page offered at `path`: an update's
// restart no longer offers it again. Null.
Outcome decline_meeting_package(app::AppState& state, const Args& args);
// The page holds unsaved work (`unsaved`: bool) or none any more: an update's
// restart waits while it does. Null.
Outcome set_unsaved_work(app::AppState& state, const Args& args);
Outcome audio_output_device(app::AppState& state, const Args& args);
Outcome transcription_language(app::AppState& state, const Args& args);
Outcome set_transcription_language(app::AppState& state, const Args& args);
Outcome mcp_status(app::AppState& state, const Args& args);
Outcome get_account(app::AppState& state, const Args& args);
Outcome sign_in(app::AppState& state, const Args& args);
Outcome open_site(app::AppState& state, const Args& args);
// Async: revoke the token and sign out locally; check the account at the service.
Outcome sign_out(app::AppState& state, const Args& args);
Outcome account_details(app::AppState& state, const Args& args);

// Trims both sides of every entry, drops entries with an empty side or whose
// sides are equal in lower case; keys in ascending byte order.
std::map<std::string, std::string> normalize_corrections(const json::Value& corrections);

}  // namespace sorvalen::commands
