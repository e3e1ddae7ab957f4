// Two-way sync of the library with the service while signed in.
//
// A round: bind the state to the signed-in account, pull pages of changes
// (GET /v1/sync/pull?since={cursor}&limit=500) and apply them, then push the
// local changes (POST /v1/sync/push, batches of at most 200 items and 16 MiB)
// and apply the results. Items are generic JSON objects (keys in byte order):
//   {"deleted", "id", "kind": "meeting"|"folders", "payload", "updated_at"}
// A meeting's payload: {"note_md", "participants", "private_notes", "record",
// "segments"}; the folder list's: the array of folders (id "all").
//
// Rules that protect local data:
//   - a change made here and pushed comes back through the feed: an item
//     whose updated_at is the version last exchanged for the meeting, while
//     the meeting's local version is still that one, leaves its files alone;
//   - a local edit not yet exchanged wins over an older pulled version, and a
//     deletion here over a pulled update that is not newer than it;
//   - a pulled item never touches a meeting that is being recorded or
//     transcribed here (Context::busy_since, the recording manager's
//     bookkeeping; a record's stored state does not count): the page stops
//     before it and the meeting is held (SyncState::held) with the local
//     version it had before that work began. Every pulled change of a held
//     meeting is judged against that version until a pull went through the
//     whole feed, so what the work wrote never counts as a local edit: a
//     deletion is carried out after the work, and an update is written and
//     what the work made (the transcript it wrote, the record's state,
//     progress and error) is put back over it, so both go out together.
//     What the user changed here meanwhile (the private notes; a rename or
//     a summary with its note, told from the record the meeting had before
//     the work, SyncState::held_records) stays over the pulled change,
//     unless that change is newer than every local file, as for a meeting
//     that was never held; what only the other device changed is taken;
//   - a meeting being summarised is not held: its pulled changes land at
//     once, and the summary is added to the record as it is when it ends;
//   - a pulled record must read as a record with the item's id and a final
//     state (done or error); ids that may not name a file are skipped;
//   - the cursor never moves past an item that failed to apply;
//   - the push sends nothing bound to another account, nothing that has a
//     tombstone, and skips a meeting whose files cannot be read this round
//     or whose segment list does not read as one (never sent as empty);
//   - a batch refused for its size (413) is split in halves; an item refused
//     alone is set aside until it changes, so it does not hold back the others;
//   - the cursor moves to any greater `next`, only when it can be saved; a
//     round pulls at most kMaxPullPages pages and stops at a page that says
//     `more` without moving it.
//
// Diagnostics: "[sync] pull: {}" / "[sync] push: {}" (nothing when the error
// is a 401). Thread: the sync loop's own thread; rounds never overlap. Locks:
// SYNC_STATE_LOCK and FOLDERS_LOCK one at a time, a session's store lock
// around the writes of one pulled meeting; none across a request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/sync_state.h"

namespace sorvalen::sync {

inline constexpr int kPullLimit = 500;
inline constexpr std::size_t kBatchItems = 200;
inline constexpr std::size_t kBatchBytes = 16 * 1024 * 1024;
// The most pages one round pulls; the rest waits for the next round.
inline constexpr int kMaxPullPages = 100;
// The largest answer body the sync reads (a pull page, a push's results).
inline constexpr std::size_t kMaxBodyBytes = 256 * 1024 * 1024;

struct Context {
  const config::Config* config = nullptr;
  // The HTTP client; the shared one when empty.
  std::shared_ptr<base::http::Transport> transport;
  // While the session is being recorded or transcribed here: what it was
  // before that work began (SessionManager::before_work); nothing when it
  // is not. May be empty.
  std::function<std::optional<BeforeWork>(std::string_view id)> busy_since;
  // Answers with a longer body fail the round (tests make it small).
  std::size_t max_body_bytes = kMaxBodyBytes;
};

// One pushed item and what its result needs.
struct PushItem {
  json::Value value;  // the item as sent
  std::string kind;
  std::string id;
  std::int64_t updated_at = 0;
  bool deleted = false;
  std::size_t bytes = 0;  // compact length
};

// Splits items into batches: an item joins the batch while it holds at most
// 199 items and the lengths stay within 16 MiB; an item meeting an empty
// batch always goes in (so a larger item goes alone).
std::vector<std::vector<PushItem>> make_batches(std::vector<PushItem> items);

// A failed request: its error and the answer's status (0: no answer).
struct RequestFailure {
  Error error;
  long status = 0;
};

// Sends one batch and applies its results under SYNC_STATE_LOCK.
[[nodiscard]] tl::expected<void, RequestFailure> push_batch(const Context& context, const std::vector<PushItem>& batch,
                                                            const std::string& token, std::int64_t folders_mtime);

// One round; failures end in the log or in silence, never in an error.
void sync_round(const Context& context);

// The loop: a round at once, then one 60 s after the previous ended or at
// once when signal_trigger() wakes it; until `stop`.
void run_loop(const Context& context, std::stop_token stop);

// `session:changed` with the id to every window.
void emit_session_changed(std::string_view id);

// The three-way merge of the folder list (local, remote, base; an absent
// base passed as empty). Reads and writes nothing.
std::vector<folders::Folder> merge_folders(const std::vector<folders::Folder>& local,
                                           const std::vector<folders::Folder>& remote,
                                           const std::vector<folders::Folder>& base);

// Under SYNC_STATE_LOCK: folders_base = list, folders_remote_at = remote_at,
// and folders_version = mtime unless the local list differs from the agreed one.
void record_folders_base(const std::vector<folders::Folder>& list, std::int64_t remote_at, bool local_differs,
                         std::int64_t mtime);

// Applies a pulled folder item; true when folders.json was rewritten. Fails
// when the local list cannot be read or the merged list cannot be saved.
[[nodiscard]] Result<bool> apply_folder_item(const json::Value& item);

// The push's folder item when folders.json changed since the last exchange,
// and the file's mtime measured with it (under FOLDERS_LOCK).
std::optional<PushItem> folder_push_item(const SyncState& state, std::int64_t& folders_mtime);

}  // namespace sorvalen::sync
