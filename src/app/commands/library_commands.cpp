#include "app/commands/library_commands.h"

#include "base/paths.h"
#include "store/session.h"

namespace sorvalen::commands {
namespace {

std::filesystem::path private_notes_file(std::string_view id) {
  return paths::notes_dir() / (std::string(id) + ".private.md");
}

bool is_utf8(const std::string& text) {
  try {
    (void)json::Value(text).dump();  // the JSON writer refuses text that is not UTF-8
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Outcome folders_unavailable() { return reply_message(unavailable("as pastas", "folders")); }

}  // namespace

std::mutex& private_notes_lock() {
  static std::mutex m;
  return m;
}

Outcome list_sessions(app::AppState&, const Args&) {
  std::string out = "[";
  for (const auto& record : session::list_records()) {
    if (out.size() > 1) out += ",";
    out += record.serialize();
  }
  return out + "]";
}

Outcome get_session(app::AppState&, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  return reply_message(unavailable("o detalhe das reuniões", "meeting details"));
}

Outcome update_transcript(app::AppState&, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  return reply_message(unavailable("a edição de transcrições", "transcript editing"));
}

Outcome get_private_notes(app::AppState&, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  std::string notes;
  if (paths::is_session_id(*id)) {
    if (auto text = paths::read_file(private_notes_file(*id)); text && is_utf8(*text)) notes = std::move(*text);
  }
  return reply_json(json::Value(notes));
}

Outcome update_private_notes(app::AppState& state, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  auto notes = args.string("notes");
  if (!notes) return reply_message(notes.error());
  if (!session::load_record(*id)) return reply_message(session::not_found_error(*id));
  Status written;
  {
    std::lock_guard lock(private_notes_lock());
    written = paths::write_atomic(private_notes_file(*id), *notes);
  }
  if (!written) return reply_message(written.error());
  if (state.wake_sync) state.wake_sync();
  return reply_null();
}

Outcome get_corrections(app::AppState&, const Args&) {
  return reply_message(unavailable("o dicionário de correções", "the corrections dictionary"));
}

Outcome list_folders(app::AppState&, const Args&) { return folders_unavailable(); }

Outcome create_folder(app::AppState&, const Args& args) {
  auto title = args.string("title");
  if (!title) return reply_message(title.error());
  return folders_unavailable();
}

Outcome rename_folder(app::AppState&, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  auto title = args.string("title");
  if (!title) return reply_message(title.error());
  return folders_unavailable();
}

Outcome delete_folder(app::AppState&, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  return folders_unavailable();
}

Outcome remove_session_from_folder(app::AppState&, const Args& args) {
  auto folder_id = args.string("folderId");
  if (!folder_id) return reply_message(folder_id.error());
  auto session_id = args.string("sessionId");
  if (!session_id) return reply_message(session_id.error());
  return folders_unavailable();
}

Outcome export_meeting(app::AppState&, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  auto path = args.string("path");
  if (!path) return reply_message(path.error());
  return reply_message(unavailable("os pacotes de reunião", "meeting packages"));
}

Outcome import_meeting(app::AppState&, const Args& args) {
  auto path = args.string("path");
  if (!path) return reply_message(path.error());
  return reply_message(unavailable("os pacotes de reunião", "meeting packages"));
}

}  // namespace sorvalen::commands
