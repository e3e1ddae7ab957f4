#include "mcp/recording_tools.h"

#include "base/diag.h"
#include "base/tasks.h"
#include "base/texts.h"
#include "mcp/library_index.h"
#include "mcp/meetings.h"
#include "recording/control.h"
#include "recording/worker.h"
#include "store/folders.h"
#include "store/session.h"

namespace sorvalen::mcp::tools {
namespace {

Status require_pipeline(const AppHandle& app) {
  if (!app.sessions || !app.config) return fail("recording is not available in this process.");
  return {};
}

worker::Context worker_context(const AppHandle& app) {
  return worker::Context{app.config, app.sessions.get(), nullptr, nullptr};
}

}  // namespace

Result<json::Value> get_recording_status(const AppHandle& app) {
  json::Value recording = nullptr;
  std::string state = "idle";
  bool call_detected = false;
  if (app.sessions) {
    auto status = commands::status_snapshot(*app.sessions);
    if (status.session) recording = status.session->to_value();
    state = session::to_name(status.state);
    call_detected = status.call_active;
  }
  // Agents poll this: the library index answers from memory, reading only
  // the records that changed since the last call.
  json::Value processing = json::Value::array();
  const MeetingSnapshot meetings = library_index().meetings(WithNotes::No);  // the list lives as long as its snapshot
  for (const MeetingRef& meeting : *meetings) {
    const session::SessionRecord& r = meeting->record;
    if (r.state != session::SessionState::Processing) continue;
    processing.push_back(json::Value{{"id", r.id}, {"progress", r.progress}, {"title", r.title}});
  }
  return json::Value{{"processing", std::move(processing)},
                     {"recording", std::move(recording)},
                     {"state", state},
                     {"teams_call_detected", call_detected}};
}

Result<std::string> start_recording(const AppHandle& app) {
  SV_CHECK(require_pipeline(app));
  auto started = commands::begin_recording(*app.config, *app.sessions);
  if (!started) return fail(started.error());
  return json::pretty(started->to_json());
}

Result<json::Value> stop_recording(const AppHandle& app) {
  SV_CHECK(require_pipeline(app));
  {
    std::lock_guard lock(app.sessions->mutex);
    if (!app.sessions->active) {
      return fail(std::string(texts::pick("Nenhuma gravação em andamento.", "No recording in progress.")));
    }
  }
  auto stopped = commands::finish_recording(*app.sessions);
  if (!stopped) {
    if (stopped.error() == recording::kNoCaptureText) {
      return fail(std::string(texts::pick("Nenhuma gravação em andamento.", "No recording in progress.")));
    }
    return fail(stopped.error());
  }
  return meeting_row(*stopped);
}

Result<json::Value> retranscribe_meeting(const AppHandle& app, const MeetingIdParams& params) {
  SV_CHECK(require_pipeline(app));
  const session::SessionRecord record = SV_TRY(lookup_meeting(params.meeting_id));
  if (session::channel_wavs(record.id).empty()) return fail("This meeting has no saved audio to transcribe.");
  {
    std::lock_guard lock(app.sessions->mutex);
    if (app.sessions->active && app.sessions->active->id == record.id) {
      return fail(std::string(
          texts::pick("Esta sessão ainda está sendo gravada.", "This session is still being recorded.")));
    }
    if (app.sessions->transcribing.count(record.id)) return fail("This meeting is already being transcribed.");
  }
  // The meeting counts as being transcribed before the answer goes out: an
  // edit of its transcript sent next (or later in the same batch) is refused
  // instead of being undone when the transcription ends.
  auto claim = commands::claim_retranscription(record.id, *app.sessions);
  if (!claim) return fail(claim.error());
  // In the agents' own room: however many of them an agent starts, the
  // user's summaries and retranscriptions never wait behind them.
  tasks::agent_work().post([app, claim = std::make_shared<worker::Transcribing>(std::move(*claim))] {
    retranscribe_task(app, std::move(*claim));
  });
  commands::emit_session_changed(record.id);
  return json::Value{{"meeting_id", record.id}, {"status", "started"}};
}

void retranscribe_task(const AppHandle& app, worker::Transcribing claim) {
  const std::string meeting_id = claim.id();
  auto done = commands::run_retranscription(std::move(claim), worker_context(app), app.wake_sync);
  if (!done) diag::log("mcp", "retranscribe " + meeting_id + ": " + done.error());
  commands::emit_session_changed(meeting_id);
}

}  // namespace sorvalen::mcp::tools
