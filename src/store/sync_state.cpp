/*
 * Turns the sync's bookkeeping into JSON text and back and keeps it in one file, at times with a
 * copy in memory. A change follows one path: under SYNC_STATE_LOCK, load() hands out a copy, the
 * caller edits it, and save() writes it whole. Between hold_state() and release_state(), load()
 * copies g_held instead of reading the file, and save() refreshes g_held after the write, so that
 * both kinds of user see one state. Separate from this are the times of a meeting's files, which
 * give its local version, and the loop's wake-up signal, which needs no lock.
 */
#include "store/sync_state.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/diag.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/tasks.h"
#include "store/codec.h"
#include "store/session.h"
#include "store/transcript.h"

namespace sorvalen::sync {
namespace {

namespace fs = std::filesystem;

// A map from id to values read by `decode`.
template <class T>
Result<std::map<std::string, T>> as_map(const json::Value& v, Result<T> (*decode)(const json::Value&)) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, T> out;
  // One entry that does not decode fails the whole map: SV_TRY returns its error and the entries
  // read so far are dropped.
  for (const auto& [key, value] : v.items()) out[key] = SV_TRY(decode(value));
  return out;
}

Result<std::map<std::string, std::int64_t>> as_version_map(const json::Value& v) { return as_map(v, json::as_i64); }

Result<std::map<std::string, session::SessionRecord>> as_record_map(const json::Value& v) {
  return as_map(v, session::SessionRecord::from_value);
}

// Must be a character no hash can hold. The base64url alphabet has letters, digits, "-" and "_",
// and an unknown hash is written "-", so a dot can only be a separator.
constexpr char kBaseSeparator = '.';

// Cuts at each separator and keeps empty parts, so that the checks below can refuse them:
// "a.b.c.d.e.f" gives six parts, "a.b.c.d.e." gives six with the last one empty and fails, and an
// empty text gives one part and fails on the count.
Result<FieldHashes> as_base(const json::Value& v) {
  const std::string text = SV_TRY(json::as_string(v));
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = text.find(kBaseSeparator, from);
    parts.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  FieldHashes hashes;
  if (parts.size() != hashes.size()) return fail("a base holds six parts joined by \".\"");
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (parts[i].empty()) return fail("a base holds six parts joined by \".\"");
    hashes[i] = std::move(parts[i]);
  }
  return hashes;
}

Result<std::map<std::string, FieldHashes>> as_base_map(const json::Value& v) { return as_map(v, as_base); }

// The inverse of as_base. The separator is added once `out` has text, so this relies on the hashes
// being non-empty, which as_base also demands when the text is read back.
std::string base_text(const FieldHashes& hashes) {
  std::string out;
  for (const auto& hash : hashes) {
    if (!out.empty()) out += kBaseSeparator;
    out += hash;
  }
  return out;
}

Result<Unmerged> as_unmerged(const json::Value& v) {
  auto f = SV_TRY(json::Fields::open(v, "Unmerged", {"since", "record"}));
  Unmerged out;
  out.since = SV_TRY(f.defaulted("since", json::as_i64, std::int64_t{0}));
  out.record = SV_TRY(f.optional("record", session::SessionRecord::from_value));
  return out;
}

Result<std::map<std::string, Unmerged>> as_unmerged_map(const json::Value& v) { return as_map(v, as_unmerged); }

// Keeps apart two cases that serialize() also writes differently: null means that there is no
// agreed list, while [] is an agreed list with no folders.
Result<std::optional<std::vector<folders::Folder>>> as_folder_base(const json::Value& v) {
  if (v.is_null()) return std::optional<std::vector<folders::Folder>>();
  return std::optional<std::vector<folders::Folder>>(SV_TRY(folders::Folder::list_from_value(v)));
}

Result<std::vector<json::Value>> as_aside(const json::Value& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<json::Value> out;
  for (const auto& item : v) {
    if (!item.is_object()) return fail(json::invalid_type(item, "a map"));
    out.push_back(item);
  }
  return out;
}

// A missing member and one that is not text both read as empty, so put_aside() treats two items of
// one kind without a usable id as the same item.
std::string text_member(const json::Value& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool names(const json::Value& item, std::string_view kind, std::string_view id) {
  return text_member(item, "kind") == kind && text_member(item, "id") == id;
}

// An object of the map's entries in its order. The map's keys are unique, so
// they are appended as they come: a keyed insert into an ordered object looks
// through every key before it, which made a state of thousands of meetings
// quadratic to write.
template <class Map, class Form>
json::Ordered object_of(const Map& map, Form form) {
  json::Ordered o = json::Ordered::object();
  auto& members = o.get_ref<json::Ordered::object_t&>();
  members.reserve(map.size());
  for (const auto& [key, value] : map) members.emplace_back(key, form(value));
  return o;
}

json::Ordered version_map(const std::map<std::string, std::int64_t>& map) {
  return object_of(map, [](std::int64_t version) { return json::Ordered(version); });
}

json::Ordered base_map(const std::map<std::string, FieldHashes>& map) {
  return object_of(map, [](const FieldHashes& hashes) { return json::Ordered(base_text(hashes)); });
}

// Has a value only between hold_state() and release_state(). It is plain shared memory, so
// SYNC_STATE_LOCK guards it just as it guards the file.
std::optional<SyncState> g_held;

// The bad file goes aside, so that what it held (tombstones above all) can
// still be recovered by hand; the sync starts over from the default state.
void set_aside(const fs::path& path, const Error& why) {
  const fs::path aside = path.string() + ".invalid-" + std::to_string(now_ms());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    diag::log("sync", "sync.json inválido (" + why.full() + "); não consegui guardá-lo à parte: " + ec.message());
  } else {
    diag::log("sync", "sync.json inválido (" + why.full() + "); guardado como " + aside.filename().string());
  }
}

std::atomic<tasks::Notify*> g_trigger{nullptr};

}  // namespace

Result<SyncState> SyncState::parse(std::string_view text) {
  const json::Value value = SV_TRY(json::parse_strict(text));
  auto f = SV_TRY(json::Fields::open(value, "SyncState",
                                     {"account", "cursor", "meetings", "folders_version", "folders_base",
                                      "folders_remote_at", "tombstones", "other_account", "bases", "deletions",
                                      "unmerged", "previous", "aside", "held", "held_records", "deferred"}));
  if (!value.is_object()) return fail(json::invalid_type(value, "a map"));
  SyncState s;
  s.account = SV_TRY(f.optional("account", json::as_string));
  s.cursor = SV_TRY(f.defaulted("cursor", json::as_i64, std::int64_t{0}));
  s.meetings = SV_TRY(f.defaulted("meetings", as_version_map, std::map<std::string, std::int64_t>()));
  s.folders_version = SV_TRY(f.defaulted("folders_version", json::as_i64, std::int64_t{0}));
  if (const json::Value* base = f.find("folders_base")) s.folders_base = SV_TRY(as_folder_base(*base));
  s.folders_remote_at = SV_TRY(f.defaulted("folders_remote_at", json::as_i64, std::int64_t{0}));
  s.tombstones = SV_TRY(f.defaulted("tombstones", as_version_map, std::map<std::string, std::int64_t>()));
  const auto other = SV_TRY(f.defaulted("other_account", store::as_string_list, std::vector<std::string>()));
  s.other_account = std::set<std::string>(other.begin(), other.end());
  s.bases = SV_TRY(f.defaulted("bases", as_base_map, std::map<std::string, FieldHashes>()));
  s.deletions = SV_TRY(f.defaulted("deletions", as_version_map, std::map<std::string, std::int64_t>()));
  s.unmerged = SV_TRY(f.defaulted("unmerged", as_unmerged_map, std::map<std::string, Unmerged>()));
  s.previous = SV_TRY(f.defaulted("previous", as_base_map, std::map<std::string, FieldHashes>()));
  s.aside = SV_TRY(f.defaulted("aside", as_aside, std::vector<json::Value>()));
  // What older versions held back while a meeting was busy: the cursor stayed
  // before that change, so it comes again and is merged against the meeting
  // as it was then.
  const auto held = SV_TRY(f.defaulted("held", as_version_map, std::map<std::string, std::int64_t>()));
  auto held_records =
      SV_TRY(f.defaulted("held_records", as_record_map, std::map<std::string, session::SessionRecord>()));
  // emplace leaves an existing entry alone, so a mark read from `unmerged` wins over one from
  // `held`, and both win over `deferred` below. A record in `held_records` without a version in
  // `held` is ignored.
  for (const auto& [id, version] : held) {
    auto record = held_records.find(id);
    s.unmerged.emplace(id, Unmerged{version, record == held_records.end()
                                                 ? std::nullopt
                                                 : std::optional<session::SessionRecord>(std::move(record->second))});
  }
  const auto deferred = SV_TRY(f.defaulted("deferred", as_version_map, std::map<std::string, std::int64_t>()));
  // The number stored here is the pulled change's time, not an exchanged version, so it is not
  // used: with meetings {"m": 100} and deferred {"m": 250}, the mark gets since 100. A meeting
  // with no exchanged version gets 0.
  for (const auto& entry : deferred) {
    // Judged by what was exchanged before the change came.
    auto exchanged = s.meetings.find(entry.first);
    s.unmerged.emplace(entry.first, Unmerged{exchanged == s.meetings.end() ? 0 : exchanged->second, std::nullopt});
  }
  return s;
}

// Keys appear in the order they are assigned here. The three older keys that parse() accepts are
// not written: the first save after reading them leaves only their `unmerged` form.
std::string SyncState::serialize() const {
  json::Ordered o = json::Ordered::object();
  if (account) o["account"] = *account;
  o["cursor"] = cursor;
  o["meetings"] = version_map(meetings);
  o["folders_version"] = folders_version;
  o["folders_base"] = folders_base ? folders::list_to_json(*folders_base) : json::Ordered(nullptr);
  o["folders_remote_at"] = folders_remote_at;
  o["tombstones"] = version_map(tombstones);
  if (!other_account.empty()) o["other_account"] = std::vector<std::string>(other_account.begin(), other_account.end());
  if (!bases.empty()) o["bases"] = base_map(bases);
  if (!deletions.empty()) o["deletions"] = version_map(deletions);
  if (!unmerged.empty()) {
    o["unmerged"] = object_of(unmerged, [](const Unmerged& mark) {
      json::Ordered one = json::Ordered::object();
      one["since"] = mark.since;
      one["record"] = mark.record ? session::session_record_fields_json(*mark.record) : json::Ordered(nullptr);
      return one;
    });
  }
  if (!previous.empty()) o["previous"] = base_map(previous);
  if (!aside.empty()) {
    json::Ordered items = json::Ordered::array();
    for (const auto& item : aside) items.push_back(json::Ordered(item));
    o["aside"] = std::move(items);
  }
  return json::pretty(o);
}

SyncState SyncState::load() {
  // A copy, so the caller's changes reach the held state only through save(). hold_state() comes
  // through here too: called during a hold, it assigns the held state to itself and loses nothing.
  if (g_held) return *g_held;
  const fs::path path = paths::sync_state_file();
  auto text = paths::read_file_if_exists(path);
  if (!text) {
    set_aside(path, text.error());
    return {};
  }
  if (!*text) return {};
  auto state = parse(**text);
  if (!state) {
    set_aside(path, state.error());
    return {};
  }
  return std::move(*state);
}

void SyncState::forget_meeting(const std::string& id) {
  meetings.erase(id);
  bases.erase(id);
  deletions.erase(id);
  unmerged.erase(id);
  previous.erase(id);
}

// The pointer goes into `aside`, so a later put_aside() or drop_aside() can leave it dangling;
// copy the item if it must outlive them.
const json::Value* SyncState::aside_item(std::string_view kind, std::string_view id) const {
  for (const auto& item : aside)
    if (names(item, kind, id)) return &item;
  return nullptr;
}

void SyncState::put_aside(json::Value item) {
  // The old item must go before the new one is added, since drop_aside() would otherwise remove
  // both.
  drop_aside(text_member(item, "kind"), text_member(item, "id"));
  aside.push_back(std::move(item));
}

void SyncState::drop_aside(std::string_view kind, std::string_view id) {
  std::erase_if(aside, [&](const json::Value& item) { return names(item, kind, id); });
}

Status SyncState::save() const {
  // The write comes first: when it fails, g_held is left as it was, so a change made on a copy is
  // not seen by later loads.
  SV_CHECK(paths::write_atomic(paths::sync_state_file(), serialize()));
  if (g_held && &*g_held != this) *g_held = *this;
  return {};
}

void hold_state() { g_held = SyncState::load(); }

SyncState* held_state() { return g_held ? &*g_held : nullptr; }

void release_state() { g_held.reset(); }

std::optional<std::int64_t> file_mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // Rounds down to whole milliseconds: 12 s and 345678901 ns give 12345.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::vector<fs::path> version_files(std::string_view id) {
  // The id becomes part of file names, so one that is not a session id yields no paths, and
  // local_version() then returns 0.
  if (!paths::is_session_id(id)) return {};
  return {session::record_path(id), session::summary_note_path(id), session::private_notes_path(id),
          session::segments_path(id), session::participants_path(id)};
}

std::int64_t local_version(std::string_view id) {
  std::int64_t version = 0;
  for (const auto& file : version_files(id)) {
    if (auto t = file_mtime_ms(file)) version = std::max(version, *t);
  }
  return version;
}

std::int64_t now_ms() {
  const auto since = base::clock()->wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

// The state changed here is a local copy, so a failed save leaves a held state without the
// tombstone. While a page is being applied, the copy includes the page's changes so far, and
// saving it puts the tombstone into the held state too.
Status record_tombstone(std::string_view id) {
  const std::int64_t now = now_ms();
  std::lock_guard lock(SYNC_STATE_LOCK);
  SyncState state = SyncState::load();
  const std::string key(id);
  state.forget_meeting(key);
  if (state.other_account.count(key) == 0) state.tombstones[key] = now;
  return state.save();
}

void create_trigger() {
  // Built on the first call and kept until the program ends, so the pointer in g_trigger stays
  // good; later calls store the same address.
  static tasks::Notify trigger;
  g_trigger.store(&trigger);
}

void signal_trigger() {
  if (tasks::Notify* trigger = g_trigger.load()) trigger->notify();
}

tasks::Notify* trigger_for_loop() { return g_trigger.load(); }

}  // namespace sorvalen::sync
