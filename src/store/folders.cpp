/*
 * Keeps the user's folders as one JSON list on disk and changes it by whole-list read, edit and
 * rewrite. An editing operation takes FOLDERS_LOCK, loads the list, edits a second copy and saves
 * that copy, so a failure on the way leaves the loaded state on disk. Text from the caller is
 * validated before the lock is taken. Reading goes through load, deserialize_list and
 * list_from_value; writing goes through save, serialize_list and list_to_json, and the two
 * directions must agree on key names.
 */
#include "store/folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/events.h"
#include "base/paths.h"
#include "base/texts.h"
#include "base/unicode.h"
#include "store/codec.h"
#include "store/session.h"
#include "store/session_id.h"

namespace sorvalen::folders {
namespace {

// Both limits count code points, not bytes, and apply to text passed to create and update; folders
// read from the file are not measured against them.
constexpr std::size_t kMaxTitleChars = 100;
constexpr std::size_t kMaxDescriptionChars = 500;

// Ids and titles are taken as stored, without trimming, length or uniqueness checks, so code
// working on a loaded list cannot assume that ids are distinct.
Result<Folder> folder_from_value(const json::Value& value) {
  auto f = SV_TRY(json::Fields::open(value, "Folder", {"id", "title", "description", "created_at", "session_ids"}));
  Folder folder;
  folder.id = SV_TRY(f.required("id", json::as_string));
  folder.title = SV_TRY(f.required("title", json::as_string));
  folder.description = SV_TRY(f.defaulted("description", json::as_string, std::string()));
  folder.created_at = SV_TRY(f.required("created_at", json::as_f64));
  folder.session_ids = SV_TRY(f.defaulted("session_ids", store::as_string_list, std::vector<std::string>()));
  return folder;
}

Error folder_not_found(std::string_view folder_id) {
  // A string_view cannot be joined with + to a literal, hence the copy.
  const std::string id(folder_id);
  return Error(std::string(texts::pick("Pasta '" + id + "' não encontrada.", "Folder '" + id + "' not found.")));
}

// Only a missing file is an empty list; a file that exists but cannot be read
// or parsed must not be replaced by the next save.
bool is_missing(const std::filesystem::path& path) {
  // lstat does not follow links, so a dangling symbolic link counts as present and load fails
  // instead of starting an empty list over it. Other errors, such as a denied folder, also answer
  // false.
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Writes the list when it differs from what was loaded.
Status save_if_changed(const std::vector<Folder>& loaded, const std::vector<Folder>& changed) {
  // Equality covers every field and the order of folders and session ids, so an edit that sets the
  // same values succeeds without touching the file.
  if (changed == loaded) return {};
  return save(changed);
}

double now_seconds(std::chrono::system_clock::time_point now) {
  // A clock set before 1970 gives a negative count, stored as 0.0; 1500 ms after the epoch gives
  // 1.5.
  const double s = std::chrono::duration<double>(now.time_since_epoch()).count();
  return s > 0.0 ? s : 0.0;
}

}  // namespace

json::Value Folder::to_value() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["title"] = title;
  v["description"] = description;
  // JSON has no form for infinity or NaN, so the number is made finite first.
  v["created_at"] = store::finite_or_nearest(created_at);
  v["session_ids"] = session_ids;
  return v;
}

Result<std::vector<Folder>> Folder::deserialize_list(std::string_view text) {
  return list_from_value(SV_TRY(json::parse_strict(text)));
}

Result<std::vector<Folder>> Folder::list_from_value(const json::Value& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<Folder> out;
  out.reserve(value.size());
  // The first bad element ends the whole read. Skipping it instead would let the next save drop
  // that folder from the file.
  for (const auto& item : value) out.push_back(SV_TRY(folder_from_value(item)));
  return out;
}

std::string_view outcome_name(FolderOutcome outcome) {
  switch (outcome) {
    case FolderOutcome::Created: return "created";
    case FolderOutcome::AlreadyExists: return "already_exists";
    case FolderOutcome::Added: return "added";
    case FolderOutcome::AlreadyInFolder: return "already_in_folder";
    case FolderOutcome::Removed: return "removed";
    case FolderOutcome::NotInFolder: return "not_in_folder";
  }
  // Reached only by a value outside the six enumerators. Leaving out a default label lets
  // compilers warn when a new outcome has no name.
  return "created";
}

json::Value to_value(FolderOutcome outcome) { return json::Value(std::string(outcome_name(outcome))); }

json::Ordered list_to_json(const std::vector<Folder>& list) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& folder : list) {
    json::Ordered o = json::Ordered::object();
    // The order of these assignments is the key order in the file. Since id, title and created_at
    // are required on reading, renaming one here alone would make the next load fail.
    o["id"] = folder.id;
    o["title"] = folder.title;
    o["description"] = folder.description;
    o["created_at"] = store::finite_or_nearest(folder.created_at);
    o["session_ids"] = folder.session_ids;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::string serialize_list(const std::vector<Folder>& list) { return json::pretty(list_to_json(list)); }

Result<std::vector<Folder>> load() {
  const auto path = paths::folders_file();
  auto text = paths::read_file(path);
  // Read and parse failures end up in the same Result, so both reach the error return below.
  Result<std::vector<Folder>> list = text ? Folder::deserialize_list(*text) : fail(text.error());
  if (list) return list;
  // Text that was read but did not parse never gets here as empty, because !text is false. The
  // file is looked up after the failed read, so one that appears in between gives an error, not an
  // empty list.
  if (!text && is_missing(path)) return std::vector<Folder>{};
  return fail(std::move(list).error().context(std::string(
      texts::pick("O arquivo folders.json está ilegível e não foi alterado.",
                  "folders.json is unreadable and was left unchanged."))));
}

// Takes no lock itself: the operations call it with FOLDERS_LOCK held, and a std::mutex cannot be
// locked twice by one thread.
Status save(const std::vector<Folder>& list) {
  return paths::write_atomic(paths::folders_file(), serialize_list(list));
}

// The pointer aims into the caller's vector and is valid only until that vector reallocates or is
// destroyed. Callers use it to edit their copy in place.
Result<Folder*> find(std::vector<Folder>& list, std::string_view folder_id) {
  for (auto& folder : list)
    if (folder.id == folder_id) return &folder;
  return fail(folder_not_found(folder_id));
}

Result<std::string> validate_title(std::string_view title) {
  std::string trimmed(unicode::trim(title));
  // Tested after trimming, so a title of spaces alone is refused too.
  if (trimmed.empty())
    return fail(std::string(texts::pick("O nome da pasta não pode ficar vazio.", "Folder name cannot be empty.")));
  // A title of 100 two-byte letters (200 bytes) passes; 101 letters of any width fail.
  if (unicode::code_point_count(trimmed) > kMaxTitleChars)
    return fail(std::string(texts::pick("O nome da pasta passa de " + std::to_string(kMaxTitleChars) + " caracteres.",
                                        "Folder name exceeds " + std::to_string(kMaxTitleChars) + " characters.")));
  return trimmed;
}

// A text of 498 characters followed by 3 spaces counts as 501 and fails. An empty description is
// accepted.
Result<std::string> validate_description(std::string_view description) {
  // Counted before trimming: surrounding white space counts against the limit.
  if (unicode::code_point_count(description) > kMaxDescriptionChars)
    return fail(std::string(texts::pick("A descrição passa de " + std::to_string(kMaxDescriptionChars) + " caracteres.",
                                        "Description exceeds " + std::to_string(kMaxDescriptionChars) + " characters.")));
  return std::string(unicode::trim(description));
}

std::vector<Folder> list() {
  std::lock_guard guard(FOLDERS_LOCK);
  // The load error is dropped here, so the result must not serve as the base for a save: an
  // unreadable file would look like an empty one.
  return load().value_or(std::vector<Folder>{});
}

Result<std::pair<Folder, FolderOutcome>> create(std::string_view title, std::string_view description) {
  std::string clean_title = SV_TRY(validate_title(title));
  std::string clean_description = SV_TRY(validate_description(description));

  std::lock_guard guard(FOLDERS_LOCK);
  const std::vector<Folder> loaded = SV_TRY(load());
  // Titles are compared in lower case, so "Work" matches an existing "WORK". On a match the stored
  // folder is returned as it is and the new description is not used.
  const std::string key = unicode::to_lower(clean_title);
  for (const auto& folder : loaded)
    if (unicode::to_lower(folder.title) == key) return std::pair{folder, FolderOutcome::AlreadyExists};

  // One clock reading serves both the id and created_at, so the two describe the same moment.
  const auto now = base::clock()->wall_now();
  Folder folder;
  // The check against loaded holds until the save because the lock is kept throughout.
  folder.id = session::unique_id(now, "fld-", [&](std::string_view id) {
    return std::any_of(loaded.begin(), loaded.end(), [&](const Folder& f) { return f.id == id; });
  });
  folder.title = std::move(clean_title);
  folder.description = std::move(clean_description);
  folder.created_at = now_seconds(now);

  std::vector<Folder> changed = loaded;
  // Copied, not moved, since the folder is still needed for the return value.
  changed.push_back(folder);
  SV_CHECK(save_if_changed(loaded, changed));
  return std::pair{std::move(folder), FolderOutcome::Created};
}

Result<Folder> update(std::string_view folder_id, std::optional<std::string_view> title,
                      std::optional<std::string_view> description) {
  // An absent argument leaves its field alone, whereas a present but empty description clears it.
  std::optional<std::string> clean_title, clean_description;
  if (title) clean_title = SV_TRY(validate_title(*title));
  if (description) clean_description = SV_TRY(validate_description(*description));

  std::lock_guard guard(FOLDERS_LOCK);
  const std::vector<Folder> loaded = SV_TRY(load());
  std::vector<Folder> changed = loaded;
  Folder* folder = SV_TRY(find(changed, folder_id));
  if (clean_title) folder->title = std::move(*clean_title);
  if (clean_description) folder->description = std::move(*clean_description);
  // Copied out because folder points into a local vector that dies on return.
  Folder result = *folder;
  SV_CHECK(save_if_changed(loaded, changed));
  return result;
}

Status delete_folder(std::string_view folder_id) {
  std::lock_guard guard(FOLDERS_LOCK);
  const std::vector<Folder> loaded = SV_TRY(load());
  std::vector<Folder> changed = loaded;
  std::erase_if(changed, [&](const Folder& f) { return f.id == folder_id; });
  if (changed.size() == loaded.size()) return fail(folder_not_found(folder_id));
  // Saved without comparing, as a shorter list already differs.
  return save(changed);
}

Result<std::pair<FolderOutcome, Folder>> add_session(std::string_view folder_id, std::string_view session_id) {
  // The record is loaded only as a check and then discarded. An unknown session is therefore
  // reported ahead of an unknown folder.
  if (auto record = session::load_record(session_id); !record)
    return fail(session::load_error(session_id, record.error()));

  std::lock_guard guard(FOLDERS_LOCK);
  const std::vector<Folder> loaded = SV_TRY(load());
  std::vector<Folder> changed = loaded;
  Folder* folder = SV_TRY(find(changed, folder_id));
  FolderOutcome outcome = FolderOutcome::AlreadyInFolder;
  // An id already present leaves the copy equal to loaded, so nothing is written.
  if (std::find(folder->session_ids.begin(), folder->session_ids.end(), session_id) == folder->session_ids.end()) {
    folder->session_ids.emplace_back(session_id);
    outcome = FolderOutcome::Added;
  }
  Folder result = *folder;
  SV_CHECK(save_if_changed(loaded, changed));
  return std::pair{outcome, std::move(result)};
}

Result<std::pair<FolderOutcome, Folder>> remove_session(std::string_view folder_id, std::string_view session_id) {
  std::lock_guard guard(FOLDERS_LOCK);
  const std::vector<Folder> loaded = SV_TRY(load());
  std::vector<Folder> changed = loaded;
  Folder* folder = SV_TRY(find(changed, folder_id));
  // Erasing "a" from a, b, a returns 2 and leaves b; a count of 0 means no write and NotInFolder.
  // The session's record is not consulted, so the id of a deleted session can still be taken out.
  const auto removed = std::erase(folder->session_ids, session_id);
  Folder result = *folder;
  SV_CHECK(save_if_changed(loaded, changed));
  return std::pair{removed > 0 ? FolderOutcome::Removed : FolderOutcome::NotInFolder, std::move(result)};
}

}  // namespace sorvalen::folders

namespace sorvalen::commands {

void emit_folders_update() { events::emit("folders:update", nullptr); }

void emit_session_changed(std::string_view session_id) {
  // The id is copied into a string, so the payload does not depend on the caller's buffer.
  events::emit("session:changed", json::Value(std::string(session_id)));
}

}  // namespace sorvalen::commands
