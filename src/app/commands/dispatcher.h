// The single entry point of the page's commands: matches the name, reads the
// arguments, runs the body at once (sync and inline commands, on the calling
// thread) or as a task (async commands), and answers exactly once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "platform/shell.h"

namespace sorvalen::commands {

enum class Kind {
  Sync,    // body elsewhere, runs on the calling thread
  Inline,  // body in the command layer itself, runs on the calling thread
  Async,   // runs as a task (AppState::spawn, or spawn_control / spawn_long for the
           // recording controls and long work); answers when it ends
};

struct CommandInfo {
  std::string_view name;
  Kind kind;
};

// The command table, in table order.
const std::vector<CommandInfo>& command_table();

// Handles one call. Returns false, leaving `reply` uncalled, when the name is
// not a command; the caller answers with not_found_text. Thread: the shell's
// one command thread (never the event loop's), which delivers the calls in
// arrival order: a sync or inline body runs to the end before the next call
// is read, an async body runs beside it as a task.
bool command_dispatcher(app::AppState& state, std::string_view name, std::string_view args_json,
                        std::function<void(platform::CommandReply)> reply);

// "Command {} not found".
std::string not_found_text(std::string_view name);

}  // namespace sorvalen::commands
