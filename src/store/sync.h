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
//   - a pulled meeting is merged field by field with the meeting here
//     against its base, what was last exchanged (store/sync_merge.h): a
//     field only the other device changed is taken, one only this device
//     changed is kept, one both changed goes to the newer version. The
//     pulled meeting becomes the base, and a merged meeting that differs
//     from it goes out with the next push. This device's own change coming
//     back therefore leaves its files alone;
//   - a meeting being recorded or transcribed here (Context::busy, the
//     recording manager's bookkeeping; a record's stored state does not
//     count) takes the other device's fields at once, except the work's own
//     (state, progress, error, times): the work, when it ends, puts what it
//     made into the record as it is then. The feed never stops for it. A
//     deletion pulled for it waits in the state (SyncState::deletions) and
//     is carried out when the work ends (finish_pending_deletion, called by
//     the work, and by every round for a meeting no longer busy); nothing
//     pushes the meeting meanwhile. A meeting being summarised is not busy:
//     a deletion lands at once and the summary then finds no meeting;
//   - an edit made here since the last exchange (the work's fields aside)
//     wins over a pulled deletion that is not newer than it, and a deletion
//     here over a pulled update that is not newer than it;
//   - a pulled record must read as a record with the item's id and a final
//     state (done or error); ids that may not name a file are skipped;
//   - an item that cannot be applied here (a taken field that could not be
//     written, an unreadable folders.json) is set aside in the state
//     (SyncState::aside) and the page goes on: every later round applies it
//     again until it goes through, its meeting is not pushed meanwhile, and
//     the round tells the user through `account:error` ("A sincronização
//     não aplicou {}: {}");
//   - a page's items change the state in memory and the page saves it once,
//     with its cursor: the cursor never passes what is not saved;
//   - the push runs only after a pull that went through the whole feed, so
//     it never sends what the feed still holds changes of;
//   - the push sends nothing bound to another account, nothing that has a
//     tombstone, and skips a meeting whose files cannot be read this round
//     or whose segment list does not read as one (never sent as empty);
//   - a batch refused for its size (413) is split in halves; an item refused
//     alone is set aside until it changes, so it does not hold back the others;
//   - a refused meeting keeps its base: its change still counts as made here
//     when the service's version comes back;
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
#include "store/sync_merge.h"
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
  // Whether the session is being recorded, waits for or undergoes a
  // transcription here (SessionManager::busy). May be empty.
  std::function<bool(std::string_view id)> busy;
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
  FieldHashes hashes;     // a meeting's fields as sent: its base once answered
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

// Gives a meeting exchanged before its base was kept (or marked by an older
// version, SyncState::unmerged) its base: its fields as they are now, where
// they have not changed here since the exchange (store/sync_merge.h). Does
// nothing for a meeting that has a base, was never exchanged or has no
// record. Every round does it for every such meeting before it pulls; a
// retranscription does it before its first write, which would otherwise
// count as an edit of the record here. Takes SYNC_STATE_LOCK.
void seed_base(std::string_view id);

// Carries out a deletion pulled while the meeting was busy here, once its
// work has ended: its files go and the state forgets it; `session:changed`
// follows. False when no such deletion waits. Takes the session's store lock.
bool finish_pending_deletion(std::string_view id);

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
