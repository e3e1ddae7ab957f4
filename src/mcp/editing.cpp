#include "mcp/editing.h"

#include <cerrno>

#include "base/paths.h"
#include "base/texts.h"
#include "base/unicode.h"
#include "mcp/meetings.h"
#include "recording/control.h"
#include "store/folders.h"
#include "store/session_lock.h"
#include "store/transcript.h"

namespace sorvalen::mcp::tools {
namespace {

using json::Value;

constexpr std::size_t kMaxOperations = 20;
constexpr std::size_t kMaxOperationChars = 20000;
// A speaker's name is written into every utterance it labels: a long one
// multiplies the transcript's size.
constexpr std::size_t kMaxSpeakerChars = 200;

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

Result<json::Value> rename_meeting(const AppHandle&, const RenameMeetingParams& params) {
  std::string title(unicode::trim(params.title));
  if (title.empty()) return fail("title cannot be empty.");
  auto record = SV_TRY(lookup_meeting(params.meeting_id));
  // update_title reloads, changes and saves the record under the session's lock.
  auto updated = session::update_title(record.id, title);
  if (!updated) return fail(updated.error().message());
  commands::emit_session_changed(updated->id);
  return meeting_row(*updated);
}

Result<json::Value> rename_speaker(const AppHandle& app, const RenameSpeakerParams& params) {
  auto record = SV_TRY(lookup_meeting(params.meeting_id));
  const std::string from(unicode::trim(params.from));
  const std::string to(unicode::trim(params.to));
  if (to.empty() || to == from) return fail("`to` must be a non-empty name different from `from`.");
  if (unicode::code_point_count(params.to) > kMaxSpeakerChars)
    return fail(std::string(texts::pick("`to` deve ter no máximo ", "`to` must be at most ")) +
                std::to_string(kMaxSpeakerChars) + std::string(texts::pick(" caracteres.", " characters.")));
  // A transcription running now would replace the rename when it ends.
  if (app.sessions) {
    if (auto refused = commands::transcript_edit_refused(*app.sessions, record.id)) return fail(*refused);
  }

  std::size_t changed = 0;
  std::vector<session::Segment> segments;
  {
    // Load, change and save under the session's lock, so a concurrent save of
    // the transcript (the pipeline, the editor) is never undone.
    store::SessionLock lock = store::lock_session(record.id);
    segments = session::load_segments(record.id);
    const auto before = speaker_list(segments);
    for (auto& segment : segments) {
      if (segment.speaker == from) {
        segment.speaker = to;
        ++changed;
      }
    }
    if (changed == 0)
      return fail("No utterance by '" + from + "'. Speakers in this meeting: " + join(before, ", ") + ".");
    if (auto again = session::load_record(record.id); !again)
      return fail(session::load_error(record.id, again.error()).message());
    if (auto written = transcribe::write_transcript(record.id, segments); !written)
      return fail(written.error().message());
  }
  commands::emit_session_changed(record.id);
  auto detail = session::load_detail(record.id);
  return Value{{"meeting_id", record.id},
               {"speakers", speaker_list(detail ? detail->segments : segments)},
               {"utterances_changed", changed}};
}

Result<json::Value> update_private_notes(const AppHandle&, const UpdatePrivateNotesParams& params) {
  auto record = SV_TRY(lookup_meeting(params.meeting_id));
  if (params.operations.empty() || params.operations.size() > kMaxOperations)
    return fail("Pass between 1 and " + std::to_string(kMaxOperations) + " operations.");
  for (const auto& op : params.operations) {
    if (unicode::code_point_count(op.text) > kMaxOperationChars)
      return fail("Each operation's text must be at most " + std::to_string(kMaxOperationChars) + " characters.");
  }
  std::string notes;
  {
    // Read, changed and written under the meeting's store lock and only while
    // it exists, like every writer of its files: a deletion landing meanwhile
    // leaves no notes file behind.
    store::SessionLock lock = store::lock_session(record.id);
    if (auto again = session::load_record(record.id); !again)
      return fail(session::load_error(record.id, again.error()).message());
    const auto path = session::private_notes_path(record.id);
    std::optional<std::string> stored;
    if (auto text = paths::read_file(path)) {
      stored = std::move(*text);
    } else if (text.error() != Error::from_errno(ENOENT)) {
      // A file that exists but cannot be read is never replaced: its content would be lost.
      return fail("The private notes of '" + record.id + "' could not be read: " + text.error().message());
    }
    if (stored && !unicode::is_valid_utf8(*stored))
      return fail("The private notes of '" + record.id + "' are not valid text and were left unchanged.");
    notes = std::string(unicode::trim(stored.value_or("")));
    for (const auto& op : params.operations) {
      std::string_view text = unicode::trim(op.text);
      if (text.empty()) continue;
      if (notes.empty()) notes = std::string(text);
      else if (op.op == NotesOp::Append) notes = notes + "\n\n" + std::string(text);
      else notes = std::string(text) + "\n\n" + notes;
    }
    // Written always, also when every operation was blank: the file then
    // holds the trimmed notes (created empty when there were none).
    if (auto written = paths::write_atomic(path, notes); !written) return fail(written.error().message());
  }
  commands::emit_session_changed(record.id);
  return Value{{"meeting_id", record.id}, {"private_notes", notes}};
}

}  // namespace sorvalen::mcp::tools
