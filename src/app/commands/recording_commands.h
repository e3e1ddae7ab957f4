// The recording commands (status, start, stop, cancel) and retranscription:
// each calls one operation of recording/ and writes its result. Async
// commands: they run as tasks and block their task.
#pragma once

#include "app/commands/command.h"

namespace sorvalen::commands {

Outcome recording_status(app::AppState& state, const Args& args);
Outcome start_recording(app::AppState& state, const Args& args);
Outcome stop_recording(app::AppState& state, const Args& args);
Outcome cancel_recording(app::AppState& state, const Args& args);
Outcome keep_recording(app::AppState& state, const Args& args);
// Claims the meeting for its retranscription before the call is over (an
// edit of its transcript sent next is refused, not undone), then runs it as
// the command's task.
tl::expected<Work, std::string> retranscribe_session(app::AppState& state, const Args& args);

}  // namespace sorvalen::commands
