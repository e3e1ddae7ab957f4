#include "store/sync.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "base/diag.h"
#include "base/events.h"
#include "base/paths.h"
#include "base/tasks.h"
#include "base/texts.h"
#include "store/account.h"
#include "store/recordings.h"
#include "store/session.h"
#include "store/session_lock.h"
#include "store/transcript.h"

namespace sorvalen::sync {
namespace {

namespace fs = std::filesystem;

// ---- reading the service's values: absent or of another type is the default ----

std::string text_of(const json::Value& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> int_of(const json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  auto value = json::as_i64(*it);
  return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

bool bool_of(const json::Value& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Saturating steps on values that come from the service, which may be anything.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// ---- requests ----

using Reply = tl::expected<json::Value, RequestFailure>;

Reply send(const Context& context, base::http::Request request, const std::string& token) {
  request.headers.push_back({"Authorization", "Bearer " + token});
  request.max_body_bytes = context.max_body_bytes;
  auto transport = context.transport ? context.transport : base::http::client();
  auto answer = transport->send(request);
  if (!answer) return tl::unexpected(RequestFailure{answer.error(), 0});
  if (answer->status == 401) return tl::unexpected(RequestFailure{Error("401"), 401});
  if (answer->status < 200 || answer->status > 299) {
    return tl::unexpected(RequestFailure{Error("HTTP " + base::http::status_line(answer->status)), answer->status});
  }
  if (answer->body_error) return tl::unexpected(RequestFailure{*answer->body_error, answer->status});
  auto value = json::parse_strict(answer->body, json::DuplicateKeys::KeepLast);
  if (!value) return tl::unexpected(RequestFailure{value.error(), answer->status});
  return std::move(*value);
}

void log_failure(std::string_view step, const Error& error) {
  if (error.message().find("401") != std::string::npos) return;
  diag::log("sync", std::string(step) + ": " + error.full());
}

// ---- the account binding ----

std::string configured_email(const config::Config& config) {
  auto email = config.get("account", "email");
  return email && email->is_string() ? email->get<std::string>() : std::string();
}

// Binds the state to `email` and returns the account it is bound to. A state
// bound to another account starts over, and the meetings the library holds
// now stay with that other account. An empty e-mail names no account: the
// state is left as it is.
std::optional<std::string> bind_account(const std::string& email) {
  std::lock_guard lock(SYNC_STATE_LOCK);
  SyncState state = SyncState::load();
  if (email.empty()) return state.account;
  if (!state.account) {
    state.account = email;
  } else if (*state.account != email) {
    SyncState fresh;
    fresh.account = email;
    fresh.other_account = state.other_account;
    for (const auto& [id, version] : state.meetings) fresh.other_account.insert(id);
    for (const auto& record : session::list_records()) fresh.other_account.insert(record.id);
    state = std::move(fresh);
  }
  (void)state.save();
  return state.account;
}

// ---- the state while a page holds it ----

// Reads the state under SYNC_STATE_LOCK: the state a page holds, without a
// copy, or else sync.json.
template <class Read>
auto read_state(Read read) {
  std::lock_guard lock(SYNC_STATE_LOCK);
  if (const SyncState* held = held_state()) return read(*held);
  const SyncState state = SyncState::load();
  return read(state);
}

// Changes the state under SYNC_STATE_LOCK: in memory while a page holds it
// (the page saves it with its cursor), else by load, change and save (a
// failed save ignored).
template <class Change>
void change_state(Change change) {
  std::lock_guard lock(SYNC_STATE_LOCK);
  if (SyncState* held = held_state()) {
    change(*held);
    return;
  }
  SyncState state = SyncState::load();
  change(state);
  (void)state.save();
}

// ---- pulled meetings ----

enum class Applied { Skipped, Changed, Failed };

// Being recorded or transcribed here, by the recording manager's own
// bookkeeping, never the record's stored state, which a failed save can
// leave at `processing` with nothing running. Asked without holding any
// store lock, since the manager's lock comes first.
bool busy_here(const Context& context, std::string_view id) { return context.busy && context.busy(id); }

// What the state keeps of one meeting.
struct Kept {
  std::int64_t exchanged = 0;
  std::optional<std::int64_t> tombstone;
  std::optional<std::int64_t> deletion;  // pulled, waiting for the work here to end
  std::optional<FieldHashes> base;
  std::optional<FieldHashes> previous;
  std::optional<Unmerged> mark;

  TimeBase times() const { return TimeBase{mark ? mark->since : exchanged, mark ? &*mark : nullptr}; }
  const FieldHashes* base_or_null() const { return base ? &*base : nullptr; }
  const FieldHashes* previous_or_null() const { return previous ? &*previous : nullptr; }
};

Kept kept_of(const std::string& id) {
  return read_state([&](const SyncState& state) {
    Kept kept;
    if (auto it = state.meetings.find(id); it != state.meetings.end()) kept.exchanged = it->second;
    if (auto it = state.tombstones.find(id); it != state.tombstones.end()) kept.tombstone = it->second;
    if (auto it = state.deletions.find(id); it != state.deletions.end()) kept.deletion = it->second;
    if (auto it = state.bases.find(id); it != state.bases.end()) kept.base = it->second;
    if (auto it = state.previous.find(id); it != state.previous.end()) kept.previous = it->second;
    if (auto it = state.unmerged.find(id); it != state.unmerged.end()) kept.mark = it->second;
    return kept;
  });
}

// Deletes the meeting's files and what the state keeps of it. Call with the
// session's store lock held.
void delete_here(const std::string& id) {
  session::delete_session_locked(id);
  change_state([&](SyncState& state) {
    state.forget_meeting(id);
    state.tombstones.erase(id);
    state.other_account.erase(id);
  });
}

// A pulled deletion. An edit made here since the last exchange (the work's
// own fields aside) at least as new as the deletion wins, and goes out with
// the next push. A meeting being recorded or transcribed here keeps its
// files until that work ends: the deletion waits in the state.
Applied apply_deletion(const Context& context, const std::string& id, std::int64_t updated_at) {
  const bool busy = busy_here(context, id);
  {
    store::SessionLock lock = store::lock_session(id);
    const Kept kept = kept_of(id);
    const LocalMeeting local = read_local(id);
    if (local.record) {
      bool edited = false;
      for (const Field field : kFields) {
        if (field != Field::Work) edited = edited || changed_here(id, field, local, kept.base_or_null(), kept.times());
      }
      if (edited && local_version(id) >= updated_at) return Applied::Skipped;
    }
    if (!local.record || !busy) {
      delete_here(id);
      return Applied::Changed;
    }
    change_state([&](SyncState& state) {
      auto& waiting = state.deletions[id];
      waiting = std::max(waiting, updated_at);
    });
  }
  // The work may have ended meanwhile, before the deletion was kept.
  if (!busy_here(context, id)) finish_pending_deletion(id);
  return Applied::Skipped;
}

// A pulled update, merged field by field with the meeting here against what
// was last exchanged (store/sync_merge.h). What is taken is written; the
// pulled item becomes the meeting's base; a merged meeting that differs from
// the pulled one goes out with the next push.
Applied apply_update(const Context& context, const std::string& id, std::int64_t updated_at,
                     session::SessionRecord record, const json::Value& payload, Error& why) {
  const bool busy = busy_here(context, id);
  // Judged and written under the session's lock, so that an edit saved by
  // another writer cannot slip in between.
  store::SessionLock lock = store::lock_session(id);
  const Kept kept = kept_of(id);
  // A deletion here, or one pulled and waiting, at least as new wins.
  if (kept.tombstone && *kept.tombstone >= updated_at) return Applied::Skipped;
  if (kept.deletion && *kept.deletion >= updated_at) return Applied::Skipped;
  const LocalMeeting local = read_local(id);
  const std::int64_t version = local_version(id);
  // This device's own change coming back, for a meeting not merged since
  // this version: the meeting is still at it, its files stay as they are.
  if (!kept.base && !kept.mark && updated_at == kept.exchanged && version == kept.exchanged) return Applied::Skipped;

  const PulledMeeting pulled = read_pulled(std::move(record), payload, local.forms);
  const Sides sides =
      merge(id, local, pulled, kept.base_or_null(), kept.previous_or_null(), kept.times(), updated_at, busy);
  const auto taken = [&](Field field) { return sides[static_cast<std::size_t>(field)] == Side::There; };
  const auto differs = [&](Field field) {
    return local.forms[static_cast<std::size_t>(field)] != pulled.forms[static_cast<std::size_t>(field)];
  };
  // A meeting that is not here yet gets every file the item holds.
  const auto write = [&](Field field) { return taken(field) && (!local.record || differs(field)); };

  session::SessionRecord merged = local.record.value_or(pulled.record);
  if (taken(Field::Title)) merged.title = pulled.record.title;
  if (taken(Field::Summary)) {
    merged.summary = pulled.record.summary;
    merged.has_summary = pulled.record.has_summary;
    merged.summary_backend = pulled.record.summary_backend;
  }
  if (taken(Field::Work)) {
    merged.state = pulled.record.state;
    merged.progress = pulled.record.progress;
    merged.error = pulled.record.error;
    merged.started_at = pulled.record.started_at;
    merged.ended_at = pulled.record.ended_at;
    merged.duration_seconds = pulled.record.duration_seconds;
  }
  bool wrote = false;
  const auto check = [&](Status written, const fs::path& path) {
    if (!written) why = written.error().context(path.filename().string());
    wrote = wrote || written.has_value();
    return written.has_value();
  };
  if ((!local.record || merged != *local.record) && !check(session::save_record(merged), session::record_path(id))) {
    return Applied::Failed;
  }
  // A taken field that cannot be written fails the item: it is set aside
  // and comes again, rather than this device pushing its older value.
  if (write(Field::Summary) && pulled.note_md &&
      !check(paths::write_atomic(session::summary_note_path(id), *pulled.note_md), session::summary_note_path(id))) {
    return Applied::Failed;
  }
  if (write(Field::Notes) && pulled.private_notes &&
      !check(paths::write_atomic(session::private_notes_path(id), *pulled.private_notes),
             session::private_notes_path(id))) {
    return Applied::Failed;
  }
  if (write(Field::Transcript) && pulled.segments &&
      !check(transcribe::write_transcript(id, *pulled.segments), session::segments_path(id))) {
    return Applied::Failed;
  }
  if (write(Field::Participants) && pulled.participants) {
    const fs::path path = session::participants_path(id);
    Status written;
    if (*pulled.participants) {
      written = paths::write_atomic(path, (*pulled.participants)->serialize());
    } else if (::remove(path.c_str()) != 0 && errno != ENOENT) {
      written = fail(Error::from_errno(errno));
    }
    if (!check(std::move(written), path)) return Applied::Failed;
  }

  // The pulled meeting becomes the base; a field the item does not carry
  // keeps the one it had (none for a meeting that was not here).
  FieldHashes base = hashes_of(pulled.forms);
  bool kept_here = false;  // some field differs from the base: the meeting goes out again
  for (const Field field : kFields) {
    const auto i = static_cast<std::size_t>(field);
    if (!pulled.carried[i] && local.record) base[i] = kept.base ? (*kept.base)[i] : std::string(kUnknownHash);
    kept_here = kept_here || field_hash(taken(field) ? pulled.forms[i] : local.forms[i]) != base[i];
  }
  // A field the other device changed (neither the base nor what this
  // device's push replaced) has moved on from what that push replaced.
  std::optional<FieldHashes> previous = kept.previous;
  if (previous) {
    bool any = false;
    for (const Field field : kFields) {
      const auto i = static_cast<std::size_t>(field);
      const std::string theirs = field_hash(pulled.forms[i]);
      if (pulled.carried[i] && theirs != (*previous)[i] && (!kept.base || theirs != (*kept.base)[i])) {
        (*previous)[i] = std::string(kUnknownHash);
      }
      any = any || (*previous)[i] != kUnknownHash;
    }
    if (!any) previous.reset();
  }
  const std::int64_t now_version = local_version(id);
  change_state([&](SyncState& state) {
    state.meetings[id] = kept_here ? std::max<std::int64_t>(0, now_version - 1) : now_version;
    state.bases[id] = std::move(base);
    if (previous) {
      state.previous[id] = std::move(*previous);
    } else {
      state.previous.erase(id);
    }
    state.unmerged.erase(id);
    state.deletions.erase(id);  // older than this update
    if (auto tombstone = state.tombstones.find(id);
        tombstone != state.tombstones.end() && tombstone->second < updated_at) {
      state.tombstones.erase(tombstone);
    }
    state.other_account.erase(id);
  });
  return wrote ? Applied::Changed : Applied::Skipped;
}

Applied apply_meeting(const Context& context, const json::Value& item, const std::string& id, Error& why) {
  const std::int64_t updated_at = int_of(item, "updated_at").value_or(0);
  if (bool_of(item, "deleted")) return apply_deletion(context, id, updated_at);
  const json::Value* payload = member(item, "payload");
  if (payload == nullptr || !payload->is_object()) return Applied::Skipped;
  const json::Value* record_value = member(*payload, "record");
  if (record_value == nullptr) return Applied::Skipped;
  auto record = session::SessionRecord::from_value(*record_value);
  if (!record || record->id != id ||
      (record->state != session::SessionState::Done && record->state != session::SessionState::Error)) {
    return Applied::Skipped;
  }
  return apply_update(context, id, updated_at, std::move(*record), *payload, why);
}

// The bases of meetings exchanged before bases were kept, or marked by an
// older version (see seed_base).
void seed_bases(const std::vector<std::string>& ids) {
  SyncState state;
  {
    std::lock_guard lock(SYNC_STATE_LOCK);
    state = SyncState::load();
  }
  std::map<std::string, FieldHashes> made;
  for (const std::string& id : ids) {
    if (state.bases.count(id) != 0 || !paths::is_session_id(id)) continue;
    const auto exchanged = state.meetings.find(id);
    const auto mark = state.unmerged.find(id);
    if (exchanged == state.meetings.end() && mark == state.unmerged.end()) continue;  // never exchanged
    const LocalMeeting local = read_local(id);
    if (!local.record) continue;
    const TimeBase times = mark != state.unmerged.end() ? TimeBase{mark->second.since, &mark->second}
                                                         : TimeBase{exchanged->second, nullptr};
    made.emplace(id, base_from_times(id, local, times));
  }
  if (made.empty()) return;
  std::lock_guard lock(SYNC_STATE_LOCK);
  SyncState now = SyncState::load();
  for (auto& [id, base] : made) {
    if (now.bases.count(id) != 0 || (now.meetings.count(id) == 0 && now.unmerged.count(id) == 0)) continue;
    now.bases.emplace(id, std::move(base));
    now.unmerged.erase(id);
  }
  (void)now.save();
}

// Every meeting that has no base yet gets one, before anything is pulled.
void seed_all_bases() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(SYNC_STATE_LOCK);
    const SyncState state = SyncState::load();
    for (const auto& entry : state.meetings)
      if (state.bases.count(entry.first) == 0) ids.push_back(entry.first);
    for (const auto& entry : state.unmerged)
      if (state.bases.count(entry.first) == 0) ids.push_back(entry.first);
  }
  if (!ids.empty()) seed_bases(ids);
}

// Carries out the deletions pulled while their meeting was busy, for those
// no longer busy (their work ended while the app was not running, say).
void finish_pending_deletions(const Context& context) {
  std::map<std::string, std::int64_t> waiting;
  {
    std::lock_guard lock(SYNC_STATE_LOCK);
    waiting = SyncState::load().deletions;
  }
  for (const auto& entry : waiting) {
    if (!busy_here(context, entry.first)) finish_pending_deletion(entry.first);
  }
}

// ---- one pull page after another ----

// What the items of a page (or the items set aside, applied again) did.
struct PageWork {
  std::vector<std::string> changed;  // session ids, in the order of the items
  bool folders_rewritten = false;
  // The first item set aside: what it is (for the user) and why.
  std::optional<std::pair<std::string, Error>> aside;
};

// The state held in memory while the items of one page are applied; the hold
// ends with the page (saved or not), also when an item throws.
class PageHold {
 public:
  PageHold() {
    std::lock_guard lock(SYNC_STATE_LOCK);
    hold_state();
  }
  ~PageHold() {
    std::lock_guard lock(SYNC_STATE_LOCK);
    release_state();
  }
  PageHold(const PageHold&) = delete;
  PageHold& operator=(const PageHold&) = delete;
};

std::string item_for_user(const std::string& kind, const std::string& id) {
  if (kind == "folders") return std::string(texts::pick("a lista de pastas", "the folder list"));
  return std::string(texts::pick("a reunião ", "meeting ")) + id;
}

// Applies one pulled item. One that cannot be applied here (a file that
// cannot be read or written) is set aside in the state, with what it was
// exchanged against left as it was, and the page goes on: it is applied
// again by every later round, and its meeting is not pushed meanwhile.
void apply_item(const Context& context, const json::Value& item, PageWork& work) {
  if (!item.is_object()) return;
  const std::string kind = text_of(item, "kind");
  const std::string id = text_of(item, "id");
  Error why;
  Applied applied = Applied::Skipped;
  if (kind == "meeting") {
    if (!paths::is_session_id(id)) return;
    applied = apply_meeting(context, item, id, why);
    if (applied == Applied::Changed && std::find(work.changed.begin(), work.changed.end(), id) == work.changed.end())
      work.changed.push_back(id);
  } else if (kind == "folders") {
    auto rewritten = apply_folder_item(item);
    if (!rewritten) {
      applied = Applied::Failed;
      why = rewritten.error();
    } else {
      work.folders_rewritten = work.folders_rewritten || *rewritten;
    }
  } else {
    return;
  }
  if (applied != Applied::Failed) {
    change_state([&](SyncState& state) { state.drop_aside(kind, id); });
    return;
  }
  diag::log("sync", "pull: " + kind + " " + id + " não aplicado, fica de lado até a próxima rodada: " + why.full());
  change_state([&](SyncState& state) { state.put_aside(item); });
  if (!work.aside) work.aside.emplace(item_for_user(kind, id), std::move(why));
}

void emit_page(const PageWork& work) {
  for (const auto& id : work.changed) emit_session_changed(id);
  if (work.folders_rewritten) commands::emit_folders_update();
}

// Applies again the items set aside by earlier rounds.
void retry_aside(const Context& context, PageWork& work) {
  const std::vector<json::Value> aside = read_state([](const SyncState& state) { return state.aside; });
  if (aside.empty()) return;
  {
    PageHold hold;
    for (const auto& item : aside) apply_item(context, item, work);
    std::lock_guard lock(SYNC_STATE_LOCK);
    (void)held_state()->save();
  }
  emit_page(work);
}

// Shows the user that something pulled could not be applied here, where the
// page shows the account's state.
void report_aside(const PageWork& work) {
  if (!work.aside) return;
  const std::string text = std::string(texts::pick("A sincronização não aplicou ", "Sync could not apply ")) +
                           work.aside->first + ": " + work.aside->second.full();
  events::emit("account:error", json::Value(text));
}

enum class Pulled {
  Failed,    // the request failed or the state could not be saved: no push
  Partial,   // stopped before the end of the feed: no push this round
  Complete,  // the whole feed applied: the push may go
};

Pulled pull(const Context& context, const std::string& token, PageWork& failures) {
  for (int page = 1;; ++page) {
    const std::int64_t cursor = read_state([](const SyncState& state) { return state.cursor; });
    base::http::Request request;
    request.url = base::http::service_url() + "/v1/sync/pull?since=" + std::to_string(cursor) +
                  "&limit=" + std::to_string(kPullLimit);
    auto answer = send(context, request, token);
    if (!answer) {
      log_failure("pull", answer.error().error);
      return Pulled::Failed;
    }
    const json::Value* items = member(*answer, "items");
    const std::optional<std::int64_t> next = int_of(*answer, "next");
    const bool more = bool_of(*answer, "more");
    const std::size_t count = items != nullptr && items->is_array() ? items->size() : 0;

    // The page's items change the state in memory; it is saved once, with
    // the cursor, so the cursor never passes what is not saved.
    PageWork work;
    bool moved = false;
    bool unsaved = false;
    if (count > 0 || (next && *next > cursor)) {
      PageHold hold;
      for (std::size_t i = 0; i < count; ++i) apply_item(context, (*items)[i], work);
      // Any `next` beyond the cursor moves it: the service's positions are
      // its own and need not be one per change. The page cap and the
      // no-progress check below bound a round whatever it answers.
      std::lock_guard lock(SYNC_STATE_LOCK);
      SyncState& state = *held_state();
      const bool moves = next && *next > cursor;
      if (moves) state.cursor = std::max(*next, state.cursor);
      if (auto saved = state.save(); !saved) {
        diag::log("sync", "pull: " +
                              (moves ? "o cursor " + std::to_string(*next) : std::string("o estado da página")) +
                              " não foi guardado: " + saved.error().full());
        unsaved = true;
      } else {
        moved = moves;
      }
    }
    emit_page(work);
    if (work.aside && !failures.aside) failures.aside = std::move(work.aside);
    if (unsaved) return Pulled::Failed;
    if (!more) return Pulled::Complete;
    if (!moved) {
      diag::log("sync", "pull: o serviço indicou mais páginas sem avançar o cursor (" + std::to_string(cursor) + ")");
      return Pulled::Partial;
    }
    if (page >= kMaxPullPages) {
      diag::log("sync", "pull: " + std::to_string(kMaxPullPages) + " páginas nesta rodada; o resto fica para a próxima");
      return Pulled::Partial;
    }
  }
}

// ---- the push ----

// Items refused for their size, set aside until they change: (kind, id) -> updated_at.
std::mutex g_aside_mutex;
std::map<std::pair<std::string, std::string>, std::int64_t> g_aside;

bool set_aside_now(const std::string& kind, const std::string& id, std::int64_t updated_at) {
  std::lock_guard lock(g_aside_mutex);
  auto it = g_aside.find({kind, id});
  return it != g_aside.end() && it->second == updated_at;
}

// Before an accepted push of `sent` becomes the meeting's base: for each
// field it changed, the base's value is what it replaced; for the others,
// what earlier pushes replaced stays remembered.
void remember_replaced(SyncState& state, const std::string& id, const FieldHashes& sent) {
  const auto base = state.bases.find(id);
  const auto earlier = state.previous.find(id);
  FieldHashes replaced;
  bool any = false;
  for (std::size_t f = 0; f < replaced.size(); ++f) {
    if (base != state.bases.end() && base->second[f] != sent[f]) {
      replaced[f] = base->second[f];
    } else {
      replaced[f] = earlier != state.previous.end() ? earlier->second[f] : std::string(kUnknownHash);
    }
    any = any || replaced[f] != kUnknownHash;
  }
  if (any) {
    state.previous[id] = std::move(replaced);
  } else if (earlier != state.previous.end()) {
    state.previous.erase(earlier);
  }
}

PushItem make_item(std::string kind, std::string id, std::int64_t updated_at, bool deleted, json::Value payload) {
  PushItem item;
  item.value = json::Value::object();
  item.value["kind"] = kind;
  item.value["id"] = id;
  item.value["updated_at"] = updated_at;
  item.value["deleted"] = deleted;
  item.value["payload"] = std::move(payload);
  item.bytes = json::compact(item.value).size();
  item.kind = std::move(kind);
  item.id = std::move(id);
  item.updated_at = updated_at;
  item.deleted = deleted;
  return item;
}

void push(const Context& context, const std::string& token, const std::optional<std::string>& account) {
  SyncState state;
  {
    std::lock_guard lock(SYNC_STATE_LOCK);
    state = SyncState::load();
  }
  if (state.account != account) return;  // bound to another account since the round began

  std::vector<PushItem> items;
  for (const auto& [id, deleted_at] : state.tombstones) {
    if (state.other_account.count(id) != 0 || set_aside_now("meeting", id, deleted_at)) continue;
    items.push_back(make_item("meeting", id, deleted_at, true, nullptr));
  }
  for (const auto& listed : session::list_records()) {
    const std::string& id = listed.id;
    if (listed.state != session::SessionState::Done) continue;
    // A meeting whose pulled deletion waits goes, and never comes back; one
    // whose pulled change is set aside waits until it is merged.
    if (state.tombstones.count(id) != 0 || state.other_account.count(id) != 0 || state.deletions.count(id) != 0 ||
        state.aside_item("meeting", id) != nullptr) {
      continue;
    }
    const std::int64_t version = local_version(id);
    auto exchanged = state.meetings.find(id);
    if (version <= (exchanged == state.meetings.end() ? 0 : exchanged->second)) continue;
    if (set_aside_now("meeting", id, version)) continue;
    LocalMeeting local = read_local(id);
    if (!local.record) continue;
    if (!local.payload) {
      diag::log("sync", "push: " + id + " fica para a próxima rodada: " + local.why.full());
      continue;
    }
    PushItem item = make_item("meeting", id, version, false, std::move(*local.payload));
    item.hashes = hashes_of(local.forms);
    items.push_back(std::move(item));
  }
  std::int64_t folders_mtime = 0;
  if (auto folder_item = folder_push_item(state, folders_mtime)) items.push_back(std::move(*folder_item));
  if (items.empty()) return;

  auto batches = make_batches(std::move(items));
  std::deque<std::vector<PushItem>> pending(std::make_move_iterator(batches.begin()),
                                            std::make_move_iterator(batches.end()));
  while (!pending.empty()) {
    std::vector<PushItem> batch = std::move(pending.front());
    pending.pop_front();
    // A meeting deleted while this push was being prepared is not re-created.
    {
      std::lock_guard lock(SYNC_STATE_LOCK);
      const SyncState now = SyncState::load();
      std::erase_if(batch, [&](const PushItem& item) {
        return item.kind == "meeting" && !item.deleted && now.tombstones.count(item.id) != 0;
      });
    }
    if (batch.empty()) continue;
    auto sent = push_batch(context, batch, token, folders_mtime);
    if (sent) continue;
    if (sent.error().status == 413 && batch.size() > 1) {
      // Too large together: each half goes on its own, first half first.
      const auto half = batch.begin() + static_cast<std::ptrdiff_t>(batch.size() / 2);
      pending.emplace_front(std::make_move_iterator(half), std::make_move_iterator(batch.end()));
      pending.emplace_front(std::make_move_iterator(batch.begin()), std::make_move_iterator(half));
      continue;
    }
    if (sent.error().status == 413) {
      {
        std::lock_guard lock(g_aside_mutex);
        g_aside[{batch[0].kind, batch[0].id}] = batch[0].updated_at;
      }
      diag::log("sync", "push: " + batch[0].kind + " " + batch[0].id + " deixado de lado até mudar: " +
                            sent.error().error.full());
      continue;
    }
    log_failure("push", sent.error().error);
    return;
  }
}

// ---- folder list merge helpers ----

const folders::Folder* find_folder(const std::vector<folders::Folder>& list, const std::string& id) {
  for (const auto& folder : list)
    if (folder.id == id) return &folder;
  return nullptr;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::vector<std::vector<PushItem>> make_batches(std::vector<PushItem> items) {
  std::vector<std::vector<PushItem>> batches;
  std::vector<PushItem> batch;
  std::size_t bytes = 0;
  for (auto& item : items) {
    if (!batch.empty() && (batch.size() >= kBatchItems || bytes + item.bytes > kBatchBytes)) {
      batches.push_back(std::move(batch));
      batch.clear();
      bytes = 0;
    }
    bytes += item.bytes;
    batch.push_back(std::move(item));
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

tl::expected<void, RequestFailure> push_batch(const Context& context, const std::vector<PushItem>& batch,
                                              const std::string& token, std::int64_t folders_mtime) {
  json::Value body = json::Value::object();
  body["items"] = json::Value::array();
  for (const auto& item : batch) body["items"].push_back(item.value);
  base::http::Request request;
  request.method = "POST";
  request.url = base::http::service_url() + "/v1/sync/push";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::compact(body);
  auto answer = send(context, std::move(request), token);
  if (!answer) return tl::unexpected(std::move(answer).error());

  const json::Value* results = member(*answer, "items");
  const std::size_t count = results != nullptr && results->is_array() ? std::min(results->size(), batch.size()) : 0;
  std::lock_guard lock(SYNC_STATE_LOCK);
  SyncState state = SyncState::load();
  for (std::size_t i = 0; i < count; ++i) {
    const json::Value& result = (*results)[i];
    const PushItem& sent = batch[i];
    // A result answers the item at its position only when it names that item.
    if (text_of(result, "kind") != sent.kind || text_of(result, "id") != sent.id) continue;
    const bool accepted = bool_of(result, "accepted");
    if (!accepted) {
      const std::int64_t seq = int_of(result, "seq").value_or(0);
      state.cursor = std::max<std::int64_t>(0, std::min(state.cursor, saturating_add(seq, -1)));
    }
    if (sent.kind == "meeting") {
      auto tombstone = state.tombstones.find(sent.id);
      if (sent.deleted) {
        state.meetings[sent.id] = sent.updated_at;
        state.bases.erase(sent.id);
        if (tombstone != state.tombstones.end() && tombstone->second == sent.updated_at) state.tombstones.erase(tombstone);
      } else if (tombstone == state.tombstones.end()) {
        // Deleted meanwhile: the tombstone goes out next. Otherwise the
        // meeting counts as exchanged at the version sent.
        state.meetings[sent.id] = sent.updated_at;
        if (accepted) {
          // What was sent is what both sides last exchanged; the fields it
          // replaced are remembered, so that a change the other device built
          // before it saw this one does not bring them back.
          remember_replaced(state, sent.id, sent.hashes);
          state.bases[sent.id] = sent.hashes;
          state.unmerged.erase(sent.id);
        } else if (state.bases.count(sent.id) == 0) {
          // Refused: nothing was exchanged, and the base stays as it was, so
          // that this device's change still counts as made here when the
          // service's version comes back. A meeting without one gets a base
          // that knows no field (each then goes to the newer side), rather
          // than one taken from what it is now.
          FieldHashes unknown;
          unknown.fill(std::string(kUnknownHash));
          state.bases[sent.id] = std::move(unknown);
          state.unmerged.erase(sent.id);
        }
      }
    } else if (sent.kind == "folders" && accepted) {
      state.folders_version = folders_mtime;
      auto list = folders::Folder::list_from_value(sent.value["payload"]);
      state.folders_base = list ? std::optional<std::vector<folders::Folder>>(std::move(*list)) : std::nullopt;
      state.folders_remote_at = sent.updated_at;
    }
  }
  (void)state.save();
  return {};
}

void sync_round(const Context& context) {
  if (context.config == nullptr) return;
  auto token = account::require_token(*context.config);
  if (!token) return;
  const std::optional<std::string> account = bind_account(configured_email(*context.config));
  seed_all_bases();
  finish_pending_deletions(context);
  PageWork failures;
  retry_aside(context, failures);
  const Pulled pulled = pull(context, *token, failures);
  report_aside(failures);
  if (pulled != Pulled::Complete) return;
  push(context, *token, account);
}

void seed_base(std::string_view id) { seed_bases({std::string(id)}); }

bool finish_pending_deletion(std::string_view id_view) {
  const std::string id(id_view);
  {
    store::SessionLock lock = store::lock_session(id);
    {
      std::lock_guard state_lock(SYNC_STATE_LOCK);
      if (SyncState::load().deletions.count(id) == 0) return false;
    }
    delete_here(id);
  }
  emit_session_changed(id);
  return true;
}

void run_loop(const Context& context, std::stop_token stop) {
  using namespace std::chrono_literals;
  while (!stop.stop_requested()) {
    try {
      sync_round(context);
    } catch (const std::exception& e) {
      diag::log("sync", std::string("rodada falhou: ") + e.what());
    }
    if (tasks::Notify* trigger = trigger_for_loop()) {
      trigger->wait_for(60s, stop);
    } else {
      tasks::sleep_for(60s, stop);
    }
  }
}

void emit_session_changed(std::string_view id) { commands::emit_session_changed(id); }

std::vector<folders::Folder> merge_folders(const std::vector<folders::Folder>& local,
                                           const std::vector<folders::Folder>& remote,
                                           const std::vector<folders::Folder>& base) {
  std::vector<folders::Folder> out;
  for (const auto& l : local) {
    const folders::Folder* r = find_folder(remote, l.id);
    const folders::Folder* b = find_folder(base, l.id);
    if (r == nullptr) {
      if (b == nullptr) out.push_back(l);  // created here since the last exchange
      continue;                            // else deleted on the service
    }
    folders::Folder merged;
    merged.id = l.id;
    merged.created_at = l.created_at;
    merged.title = b != nullptr && b->title == l.title ? r->title : l.title;
    merged.description = b != nullptr && b->description == l.description ? r->description : l.description;
    static const std::vector<std::string> kNone;
    const std::vector<std::string>& base_ids = b != nullptr ? b->session_ids : kNone;
    for (const auto& id : l.session_ids) {
      if (contains(r->session_ids, id) || !contains(base_ids, id)) merged.session_ids.push_back(id);
    }
    for (const auto& id : r->session_ids) {
      if (!contains(l.session_ids, id) && !contains(base_ids, id)) merged.session_ids.push_back(id);
    }
    out.push_back(std::move(merged));
  }
  for (const auto& r : remote) {
    if (find_folder(local, r.id) == nullptr && find_folder(base, r.id) == nullptr) out.push_back(r);
  }
  return out;
}

void record_folders_base(const std::vector<folders::Folder>& list, std::int64_t remote_at, bool local_differs,
                         std::int64_t mtime) {
  std::lock_guard lock(SYNC_STATE_LOCK);
  SyncState state = SyncState::load();
  state.folders_base = list;
  state.folders_remote_at = remote_at;
  if (!local_differs) state.folders_version = mtime;
  (void)state.save();
}

Result<bool> apply_folder_item(const json::Value& item) {
  if (text_of(item, "id") != "all") return false;
  const json::Value* payload = member(item, "payload");
  if (payload == nullptr || payload->is_null()) return false;
  auto remote = folders::Folder::list_from_value(*payload);
  if (!remote) return false;

  SyncState state;
  {
    std::lock_guard lock(SYNC_STATE_LOCK);
    state = SyncState::load();
  }
  bool rewritten = false;
  bool differs_from_remote = false;
  std::int64_t mtime_after = 0;
  {
    std::lock_guard lock(folders::FOLDERS_LOCK);
    // An unreadable folders.json is never replaced by a merge that took it for empty.
    const std::vector<folders::Folder> local = SV_TRY(folders::load());
    const std::int64_t mtime = file_mtime_ms(paths::folders_file()).value_or(0);
    const std::vector<folders::Folder> result =
        mtime > state.folders_version || !state.folders_base
            ? merge_folders(local, *remote, state.folders_base.value_or(std::vector<folders::Folder>{}))
            : *remote;
    if (result != local) {
      SV_CHECK(folders::save(result));
      rewritten = true;
    }
    differs_from_remote = result != *remote;
    mtime_after = file_mtime_ms(paths::folders_file()).value_or(0);
  }
  record_folders_base(*remote, int_of(item, "updated_at").value_or(0), differs_from_remote, mtime_after);
  return rewritten;
}

std::optional<PushItem> folder_push_item(const SyncState& state, std::int64_t& folders_mtime) {
  std::vector<folders::Folder> list;
  {
    std::lock_guard lock(folders::FOLDERS_LOCK);
    folders_mtime = file_mtime_ms(paths::folders_file()).value_or(0);
    if (folders_mtime <= state.folders_version) return std::nullopt;
    auto loaded = folders::load();
    if (!loaded) return std::nullopt;
    list = std::move(*loaded);
  }
  json::Value payload = json::Value::array();
  for (const auto& folder : list) payload.push_back(folder.to_value());
  return make_item("folders", "all", std::max(folders_mtime, saturating_add(state.folders_remote_at, 1)), false,
                   std::move(payload));
}

}  // namespace sorvalen::sync
