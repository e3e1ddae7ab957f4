// The sync's bookkeeping (sync.json), its lock, the loop's wake-up signal and
// a meeting's local version.
//
// File form: one object, pretty (two spaces), keys in field order:
//   account            text: the e-mail the state is bound to (absent: not bound yet)
//   cursor             integer: position in the service's feed pulled so far
//   meetings           {id: version}: the version last exchanged per meeting
//                      (below the meeting's local version when a pulled change
//                      was merged with something of this device's, which
//                      then goes out with the next push)
//   folders_version    integer: folders.json's mtime (ms) at the last exchange
//   folders_base       [folders] or null: the folder list last agreed
//   folders_remote_at  integer: the service's updated_at of that list
//   tombstones         {id: ms}: meetings deleted here, not yet reported
//   other_account      [ids]: meetings of the library when the state was bound
//                      to another account; never pushed (written only when not empty)
//   bases              {id: "t.s.n.x.p.w"}: per meeting, what was last exchanged
//                      with the service (pulled and applied, or pushed), one
//                      hash per field (store/sync_merge.h): the base of the
//                      three-way merge of its next pulled change (written only
//                      when not empty)
//   deletions          {id: updated_at}: deletions pulled while their meeting
//                      was being recorded or transcribed here, carried out when
//                      that work ends; such a meeting is never pushed (written
//                      only when not empty)
//   unmerged           {id: {"since": version, "record": record or null}}:
//                      meetings whose pulled change an older version of this
//                      program held back while they were busy here (its keys
//                      `held`, `held_records` and `deferred` are read into
//                      this). The change comes again and is merged against
//                      what the meeting was then: a file written after
//                      `since` was changed here, and so was a title or summary
//                      that differs from `record` (none: they were not). Gone
//                      once the meeting is merged, pushed or deleted (written
//                      only when not empty)
//   previous           {id: "t.s.n.x.p.w"}: per meeting, the fields this
//                      device's accepted pushes replaced ("-" for a field
//                      they did not): a pulled field equal to one was built
//                      before such a push reached the other device, and
//                      counts as not changed there (written only when not
//                      empty)
//   aside              [items]: pulled items that could not be applied here
//                      (an unreadable folders.json, a file that cannot be
//                      written), one per kind and id, kept as pulled and
//                      applied again by every round until they go through;
//                      their meetings are not pushed meanwhile (written only
//                      when not empty)
// Reading: every key optional; other keys ignored; integers must fit int64
// (a fraction makes the file invalid); folders_base follows folders.json's
// rules; a base is six non-empty parts joined by "."; `held` {id: version}
// with `held_records` {id: record} and `deferred` {id: updated_at} of older
// files become `unmerged` (a deferred meeting's `since` is its exchanged
// version). An invalid or unreadable file is reported ("[sync] …") and set
// aside as "sync.json.invalid-{ms}", and the default state is used.
//
// Locks: SYNC_STATE_LOCK around every load-change-save; held only for file
// work, never across a request or together with FOLDERS_LOCK. A session's
// store lock may be held when taking it.
//
// Held in memory: while the sync applies a pulled page it holds the state in
// memory (hold_state): its items change it there and the page saves it once,
// with its cursor, so that a crash between items loses nothing the cursor has
// passed. Meanwhile load() answers from the held state and save() writes it
// and replaces it, so that what another user changes in between (a
// tombstone) is saved with the page.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/folders.h"
#include "store/session.h"

namespace sorvalen::sync {

inline std::mutex SYNC_STATE_LOCK;

// One hash per field of a meeting, in the order title, summary, notes,
// transcript, participants, work (store/sync_merge.h says what each holds).
inline constexpr std::size_t kMeetingFields = 6;
using FieldHashes = std::array<std::string, kMeetingFields>;

// A meeting marked by an older version of this program (see `unmerged`).
struct Unmerged {
  std::int64_t since = 0;
  std::optional<session::SessionRecord> record;

  friend bool operator==(const Unmerged&, const Unmerged&) = default;
};

struct SyncState {
  std::optional<std::string> account;
  std::int64_t cursor = 0;
  std::map<std::string, std::int64_t> meetings;
  std::int64_t folders_version = 0;
  std::optional<std::vector<folders::Folder>> folders_base;
  std::int64_t folders_remote_at = 0;
  std::map<std::string, std::int64_t> tombstones;
  std::set<std::string> other_account;
  std::map<std::string, FieldHashes> bases;
  std::map<std::string, std::int64_t> deletions;
  std::map<std::string, Unmerged> unmerged;
  std::map<std::string, FieldHashes> previous;
  std::vector<json::Value> aside;

  friend bool operator==(const SyncState&, const SyncState&) = default;

  // Drops what is kept of a meeting that is gone: its exchanged version,
  // base, previous fields, waiting deletion and mark (not its tombstone, nor
  // an item set aside for it).
  void forget_meeting(const std::string& id);

  // The item set aside for that kind and id, if any.
  const json::Value* aside_item(std::string_view kind, std::string_view id) const;
  // Sets the item aside in place of any other of its kind and id.
  void put_aside(json::Value item);
  // Drops the item set aside for that kind and id.
  void drop_aside(std::string_view kind, std::string_view id);

  // Parses the file's text; errors name the bad field.
  [[nodiscard]] static Result<SyncState> parse(std::string_view text);
  std::string serialize() const;

  // Reads sync.json; the default state when absent, invalid (then set aside
  // and reported) or unreadable. Call with SYNC_STATE_LOCK held.
  static SyncState load();
  // Writes sync.json through paths::write_atomic. Call with SYNC_STATE_LOCK held.
  [[nodiscard]] Status save() const;
};

// Holds the state in memory, as read from sync.json, until release_state()
// (see above). Call with SYNC_STATE_LOCK held, and only from the sync loop.
void hold_state();
// The state held in memory, or nullptr. Call with SYNC_STATE_LOCK held.
SyncState* held_state();
// Ends the hold; what was not saved is dropped. Call with SYNC_STATE_LOCK held.
void release_state();

// The file's modification time in whole milliseconds (links followed);
// nothing when it cannot be read or lies before 1970.
std::optional<std::int64_t> file_mtime_ms(const std::filesystem::path& path);

// The meeting's five data files: notes/{}.json, {}.md, {}.private.md,
// transcripts/{}.json, {}.participants.json. Audio and {}.txt do not count.
std::vector<std::filesystem::path> version_files(std::string_view id);

// The largest modification time of the five files; 0 when none exists.
std::int64_t local_version(std::string_view id);

// Milliseconds since 1970 on the injectable clock (0 before 1970).
std::int64_t now_ms();

// The deletion's first steps: under SYNC_STATE_LOCK, drop meetings[id] (and
// the meeting's base, waiting deletion and mark) and set tombstones[id] to
// now; a meeting bound to another account gets no tombstone (it stays bound
// there). Fails when the state cannot be saved: the caller
// must then leave the meeting's files in place.
[[nodiscard]] Status record_tombstone(std::string_view id);

// The sync loop's wake-up signal (one pending wake-up at most). Signalling
// before create_trigger has run does nothing. Thread-safe.
void create_trigger();
void signal_trigger();

}  // namespace sorvalen::sync

namespace sorvalen::tasks {
class Notify;
}

namespace sorvalen::sync {

// The signal once created (the sync loop waits on it); nullptr before.
tasks::Notify* trigger_for_loop();

}  // namespace sorvalen::sync
