// The commands through which the main window reads and edits the library.
#pragma once


#include "app/commands/command.h"

namespace sorvalen::commands {

// Handlers for meetings, transcripts, notes, corrections and folders, all with one signature: the
// application state and the call's arguments in, an Outcome with the reply or the error out.
// Commands that change the library also wake the sync after a successful change, so callers need
// not do it themselves.
Outcome list_sessions(app::AppState& state, const Args& args);
Outcome get_session(app::AppState& state, const Args& args);
Outcome update_transcript(app::AppState& state, const Args& args);
Outcome get_private_notes(app::AppState& state, const Args& args);
Outcome update_private_notes(app::AppState& state, const Args& args);
Outcome get_corrections(app::AppState& state, const Args& args);
Outcome list_folders(app::AppState& state, const Args& args);
Outcome create_folder(app::AppState& state, const Args& args);
Outcome rename_folder(app::AppState& state, const Args& args);
Outcome delete_folder(app::AppState& state, const Args& args);
Outcome remove_session_from_folder(app::AppState& state, const Args& args);
Outcome export_meeting(app::AppState& state, const Args& args);
Outcome import_meeting(app::AppState& state, const Args& args);

}  // namespace sorvalen::commands
