// The summary command: makes a meeting's AI summary through the service and
// answers with the meeting's detail. Async command: it runs as a task and
// blocks its task for the whole summary (up to minutes).
#pragma once

#include "app/commands/command.h"

namespace sorvalen::commands {

Outcome summarize_session(app::AppState& state, const Args& args);

}  // namespace sorvalen::commands
