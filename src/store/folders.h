// Folders of meetings: folders.json in the data folder, FOLDERS_LOCK around
// every read-modify-write of it, the folder operations and their messages.
//
// Every operation loads the file afresh (nothing is cached) and writes it only
// when the list it built differs from the list it loaded. A missing file is
// an empty list; an unreadable or invalid one is never taken for empty by an
// operation that changes the list: it fails with the corrupt-file error and
// leaves the file as it is. Messages follow UI_ENGLISH at the moment they are
// made. The operations send no events; callers announce changes.
//
// Thread-safety: callable from any thread. Each changing operation holds
// FOLDERS_LOCK from the load to the end of the save. Lock order: a session's
// store lock (store/session_lock.h) may be held when taking FOLDERS_LOCK,
// never the reverse.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace sorvalen::folders {

struct Folder {
  std::string id;           // "fld-" + a local-time id, 23 characters; never changes
  std::string title;        // trimmed, 1 to 100 characters
  std::string description;  // trimmed, at most 500 characters; "" when none
  double created_at = 0.0;  // seconds since 1970 with fraction
  std::vector<std::string> session_ids;  // in the order they were added

  friend bool operator==(const Folder&, const Folder&) = default;

  // Generic value: keys in byte order (created_at, description, id, session_ids, title).
  json::Value to_value() const;
  // Reads the file's text: an array of folders; `id`, `title`, `created_at`
  // required, `description` "" and `session_ids` [] when absent.
  [[nodiscard]] static Result<std::vector<Folder>> deserialize_list(std::string_view text);
  // The same rules on a JSON value (the sync's folder item): anything but an
  // array, or any bad element, fails the whole list.
  [[nodiscard]] static Result<std::vector<Folder>> list_from_value(const json::Value& value);
};

enum class FolderOutcome { Created, AlreadyExists, Added, AlreadyInFolder, Removed, NotInFolder };

// "created", "already_exists", "added", "already_in_folder", "removed", "not_in_folder".
std::string_view outcome_name(FolderOutcome outcome);
json::Value to_value(FolderOutcome outcome);

// Held from load to save by every changing operation, folders::list, session
// deletion and the sync's folder merge. A plain blocking lock: hold it only
// for file work, never across a request to the service.
inline std::mutex FOLDERS_LOCK;

// ---- lower-level pieces (call with FOLDERS_LOCK held when changing the list)

// The list in file order; a missing file gives an empty list. An unreadable
// or invalid file fails: "O arquivo folders.json está ilegível e não foi
// alterado." / "folders.json is unreadable and was left unchanged.", with the
// reader's error as cause.
[[nodiscard]] Result<std::vector<Folder>> load();
// Writes the whole list through paths::write_atomic; the file system's error
// on failure (the previous file stays).
[[nodiscard]] Status save(const std::vector<Folder>& list);
// The first folder with the id, else "Pasta '{}' não encontrada." / "Folder '{}' not found.".
[[nodiscard]] Result<Folder*> find(std::vector<Folder>& list, std::string_view folder_id);
// The trimmed title, or "O nome da pasta não pode ficar vazio." / "O nome da
// pasta passa de 100 caracteres." (and their English texts).
[[nodiscard]] Result<std::string> validate_title(std::string_view title);
// The trimmed description; more than 500 characters before trimming fails
// with "A descrição passa de 500 caracteres." / "Description exceeds 500 characters.".
[[nodiscard]] Result<std::string> validate_description(std::string_view description);

// The formatted file: pretty JSON, keys in field order, "[]" when empty.
// The list in its folders.json form (also kept as the sync's folder base).
json::Ordered list_to_json(const std::vector<Folder>& list);
std::string serialize_list(const std::vector<Folder>& list);

// ---- operations --------------------------------------------------------------

// Every folder in file order; an unreadable file gives an empty list.
std::vector<Folder> list();

// A new folder ("created"), or a copy of the first folder whose title has the
// same full Unicode lower case ("already_exists"; nothing written). The new
// id is unique against the ids already in the list.
[[nodiscard]] Result<std::pair<Folder, FolderOutcome>> create(std::string_view title,
                                                              std::string_view description);

// Replaces the title and/or description; returns the folder as changed.
[[nodiscard]] Result<Folder> update(std::string_view folder_id, std::optional<std::string_view> title,
                                    std::optional<std::string_view> description);

// Removes every folder with the id; the folder-not-found error when none.
[[nodiscard]] Status delete_folder(std::string_view folder_id);

// Appends the session ("added") unless present ("already_in_folder"). The
// session's record must load, else "Sessão '{}' não encontrada." / "Session
// '{}' not found." (checked before the lock is taken).
[[nodiscard]] Result<std::pair<FolderOutcome, Folder>> add_session(std::string_view folder_id,
                                                                   std::string_view session_id);

// Removes every occurrence of the session ("removed") or none ("not_in_folder").
[[nodiscard]] Result<std::pair<FolderOutcome, Folder>> remove_session(std::string_view folder_id,
                                                                      std::string_view session_id);

}  // namespace sorvalen::folders

namespace sorvalen::commands {

// `folders:update` (payload null) to every window. Never fails.
void emit_folders_update();
// `session:changed` with the session id as a JSON string, to every window.
void emit_session_changed(std::string_view session_id);

}  // namespace sorvalen::commands
