/*
 * Answers calls on the meeting library: a handler reads its arguments, calls the store and turns
 * the result into the reply. It returns at the first failure, so later steps can dereference the
 * earlier results. Edits wake the sync only once the store has accepted them; folder edits do so
 * through folders_changed, which emits an event first. Reads and exports wake nothing. No library
 * data is kept here between calls: the handlers share only AppState, which supplies the session
 * manager, the pending package and wake_sync.
 */
#include "app/commands/library_commands.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "recording/control.h"
#include "store/folders.h"
#include "store/package.h"
#include "store/session.h"
#include "store/session_id.h"
#include "store/session_lock.h"
#include "store/transcript.h"
#include "transcribe/corrections.h"

namespace sorvalen::commands {
namespace {

// Listing, creating and renaming all build their reply here, so the page gets a folder in one
// shape whichever command it called.
json::Ordered folder_json(const folders::Folder& f) {
  json::Ordered o = json::Ordered::object();
  o["id"] = f.id;
  o["title"] = f.title;
  o["description"] = f.description;
  o["created_at"] = f.created_at;
  o["session_ids"] = f.session_ids;
  return o;
}

// The command layer's announcement of a folder change: the event, then the sync wake-up.
void folders_changed(app::AppState& state) {
  // Callers come here only after the store call succeeded, so a refused change announces nothing.
  // wake_sync may be unset and is tested before the call.
  emit_folders_update();
  if (state.wake_sync) state.wake_sync();
}

// A segment as the page sends it: all five keys (or a list of the five values).
Result<std::vector<session::Segment>> read_segments(const json::Value& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  for (const json::Value& element : value) {
    // Only the object form is checked for the key: an element sent as a list has no keys and goes
    // on to list_from_value. One object without `channel` refuses the whole list, so no partial
    // edit reaches the store.
    if (element.is_object() && !element.contains("channel")) return fail("missing field `channel`");
  }
  return session::Segment::list_from_value(value);
}

}  // namespace

Outcome list_sessions(app::AppState&, const Args&) {
  std::string out = "[";
  for (const auto& record : session::list_records()) {
    // The opening bracket makes the size 1, so the comma starts with the second record: none gives
    // [], A and B give [A,B].
    if (out.size() > 1) out += ",";
    out += record.serialize();
  }
  return out + "]";
}

Outcome get_session(app::AppState&, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  auto detail = session::load_detail(*id);
  if (!detail) return reply_message(detail.error());
  return detail->serialize();
}

Outcome update_transcript(app::AppState& state, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  auto segments = args.decode("segments", read_segments);
  if (!segments) return reply_message(segments.error());
  // A transcription running now would replace the edit when it ends.
  if (state.sessions) {
    // Asked before the store is touched, so a refused edit leaves the transcript as it was.
    // Without a session manager the edit goes straight to the store.
    if (auto refused = transcript_edit_refused(*state.sessions, *id)) return reply_message(Error(*refused));
  }
  auto detail = session::update_transcript(*id, *segments);
  if (!detail) return reply_message(detail.error());
  if (state.wake_sync) state.wake_sync();
  return detail->serialize();
}

Outcome get_private_notes(app::AppState&, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  std::string notes;
  // The id is checked before a path is built from it. A malformed id, an unreadable file and text
  // that is not UTF-8 all answer with empty notes instead of an error, so the page cannot tell
  // them from a meeting without notes.
  if (paths::is_session_id(*id)) {
    auto text = paths::read_file(session::private_notes_path(*id));
    if (text && unicode::is_valid_utf8(*text)) notes = std::move(*text);
  }
  return reply_json(json::Value(notes));
}

Outcome update_private_notes(app::AppState& state, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  auto notes = args.string("notes");
  if (!notes) return reply_message(notes.error());
  // This first look, taken without the lock, gives a missing or unreadable meeting its own error
  // text. It does not protect the write: the record can still go before the lock is held, which is
  // why it is required again below.
  if (auto record = session::load_record(*id); !record) return reply_message(session::load_error(*id, record.error()));
  // The lambda bounds the lock's life to the check and the write, so it is released before the
  // reply is made and the sync is woken.
  Status written = [&]() -> Status {
    // Under the meeting's store lock and only while it exists, like every
    // writer of its files: a deletion landing meanwhile leaves no notes file behind.
    store::SessionLock lock = store::lock_session(*id);
    SV_CHECK(session::require_record(*id));
    return paths::write_atomic(session::private_notes_path(*id), *notes);
  }();
  if (!written) return reply_message(written.error());
  if (state.wake_sync) state.wake_sync();
  return reply_null();
}

Outcome get_corrections(app::AppState&, const Args&) {
  json::Value dictionary = json::Value::object();
  for (const auto& [wrong, right] : transcribe::load_corrections()) dictionary[wrong] = right;
  return reply_json(dictionary);
}

Outcome list_folders(app::AppState&, const Args&) {
  json::Ordered list = json::Ordered::array();
  for (const auto& f : folders::list()) list.push_back(folder_json(f));
  return reply_json(list);
}

Outcome create_folder(app::AppState& state, const Args& args) {
  auto title = args.string("title");
  if (!title) return reply_message(title.error());
  auto created = folders::create(*title, "");
  if (!created) return reply_message(created.error());
  folders_changed(state);
  // The result is a pair; only the folder in its first half goes to the page.
  return reply_json(folder_json(created->first));
}

Outcome rename_folder(app::AppState& state, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  auto title = args.string("title");
  if (!title) return reply_message(title.error());
  auto updated = folders::update(*id, std::string_view(*title), std::nullopt);
  if (!updated) return reply_message(updated.error());
  folders_changed(state);
  return reply_json(folder_json(*updated));
}

Outcome delete_folder(app::AppState& state, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  if (auto deleted = folders::delete_folder(*id); !deleted) return reply_message(deleted.error());
  folders_changed(state);
  return reply_null();
}

Outcome remove_session_from_folder(app::AppState& state, const Args& args) {
  auto folder_id = args.string("folderId");
  if (!folder_id) return reply_message(folder_id.error());
  auto session_id = args.string("sessionId");
  if (!session_id) return reply_message(session_id.error());
  if (auto removed = folders::remove_session(*folder_id, *session_id); !removed) {
    return reply_message(removed.error());
  }
  folders_changed(state);
  return reply_null();
}

Outcome export_meeting(app::AppState&, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  auto path = args.string("path");
  if (!path) return reply_message(path.error());
  if (auto exported = package::export_meeting(*id, *path); !exported) return reply_message(exported.error());
  return reply_null();
}

Outcome import_meeting(app::AppState& state, const Args& args) {
  auto path = args.string("path");
  if (!path) return reply_message(path.error());
  auto package = package::read(state.pending_package.file_path(*path));
  if (!package) return reply_message(package.error());
  auto record = package::import_meeting(*package);
  if (!record) return reply_message(record.error());
  // Settled with the path the page sent, not the one file_path returned, and only after the import
  // succeeded: a failed read or import returns earlier and leaves the pending package unsettled.
  state.pending_package.settle(*path);
  if (state.wake_sync) state.wake_sync();
  return record->serialize();
}

}  // namespace sorvalen::commands
