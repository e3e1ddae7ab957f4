/*
 * Connects the recording commands to the session manager and answers with an error when there is
 * none. Most finish their operation within the call; retranscription claims the meeting first and
 * returns the long part as a task.
 */
#include "app/commands/recording_commands.h"

#include "recording/control.h"
#include "recording/worker.h"

namespace sorvalen::commands {
namespace {

Outcome no_sessions() { return tl::unexpected<std::string>("state not managed: SessionManager"); }

}  // namespace

Outcome recording_status(app::AppState& state, const Args&) {
  if (!state.sessions) return no_sessions();
  return reply_json(status_snapshot(*state.sessions).to_json());
}

Outcome start_recording(app::AppState& state, const Args&) {
  if (!state.sessions) return no_sessions();
  auto started = begin_recording(*state.config, *state.sessions);
  if (!started) return tl::unexpected(started.error());
  return reply_json(started->to_json());
}

Outcome stop_recording(app::AppState& state, const Args&) {
  if (!state.sessions) return no_sessions();
  auto stopped = finish_recording(*state.sessions);
  if (!stopped) return tl::unexpected(stopped.error());
  return stopped->serialize();
}

Outcome cancel_recording(app::AppState& state, const Args&) {
  if (!state.sessions) return no_sessions();
  return reply_json(json::Value(discard_recording(*state.sessions)));
}

Outcome keep_recording(app::AppState& state, const Args&) {
  if (!state.sessions) return no_sessions();
  // Not a recursion: the single session manager argument selects the overload that does the work,
  // not this two-argument command.
  keep_recording(*state.sessions);
  return reply_json(json::Value(nullptr));
}

tl::expected<Work, std::string> retranscribe_session(app::AppState& state, const Args& args) {
  auto id = args.string("id");
  if (!id) return tl::unexpected(id.error().message());
  if (!state.sessions) return tl::unexpected(no_sessions().error());
  // Claimed last, once the id and the session manager are known to be there, so those failures
  // never hold a claim.
  auto claim = claim_retranscription(*id, *state.sessions);
  if (!claim) return tl::unexpected(std::move(claim).error());
  // Shared: a task body is copied; the claim is left once, when it ends.
  return [&state, claim = std::make_shared<worker::Transcribing>(std::move(*claim))]() -> Outcome {
    worker::Context context{state.config, state.sessions.get(), nullptr, nullptr};
    auto detail = run_retranscription(std::move(*claim), context, state.wake_sync);
    if (!detail) return tl::unexpected(detail.error());
    return detail->serialize();
  };
}

}  // namespace sorvalen::commands
