// What every command body shares: its signature and the reply forms.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/commands/args.h"
#include "app/state.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/shell.h"

namespace sorvalen::commands {

// A body's outcome: the result as compact JSON text, or the failure text.
using Outcome = platform::CommandReply;

// A command body: reads its arguments and does its work.
using Body = Outcome (*)(app::AppState& state, const Args& args);

// The first step of an async command that must take hold of something before
// the call that asked for it is over (the next call may depend on it): run on
// the calling thread, it refuses (answered at once) or hands back the rest of
// the work, which runs as the command's task and gives its answer.
using Work = std::function<Outcome()>;
using Start = tl::expected<Work, std::string> (*)(app::AppState& state, const Args& args);

inline Outcome reply_json(const json::Value& value) { return json::compact(value); }
inline Outcome reply_json(const json::Ordered& value) { return json::compact(value); }
inline Outcome reply_null() { return std::string("null"); }
// The error's outermost message ("message" commands; also every argument error).
inline Outcome reply_message(const Error& error) { return tl::unexpected<std::string>(error.message()); }
// The message and each cause joined by ": " ("chain" commands).
inline Outcome reply_chain(const Error& error) { return tl::unexpected<std::string>(error.full()); }

// Whether a capability's name is one thing or several: the verb agrees with it.
enum class Number { Singular, Plural };

// The failure of a command whose capability this build does not have yet,
// e.g. unavailable("a gravação", "recording") or
// unavailable("a transcrição e os resumos", "transcription and summaries", Number::Plural).
Error unavailable(std::string_view what_pt, std::string_view what_en, Number number = Number::Singular);

}  // namespace sorvalen::commands
