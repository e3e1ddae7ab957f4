/*
 * Runs a meeting's summary inside the call, after checking the id and the session manager, and
 * passes wake_sync on instead of calling it here.
 */
#include "app/commands/summary_commands.h"

#include "recording/summarize.h"

namespace sorvalen::commands {

Outcome summarize_session(app::AppState& state, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  if (!state.sessions) return tl::unexpected<std::string>("state not managed: SessionManager");
  auto detail = run_summary(*id, *state.config, *state.sessions, state.wake_sync);
  if (!detail) return tl::unexpected(detail.error());
  return detail->serialize();
}

}  // namespace sorvalen::commands
