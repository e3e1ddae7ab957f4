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

// ---- pulled meetings ----

// Held: the meeting is busy here; the page stops before the item.
enum class Applied { Skipped, Changed, Failed, Held };

// Being recorded or transcribed here, by the recording manager's own
// bookkeeping, never the record's stored state, which a failed save can
// leave at `processing` with nothing running: what the meeting was before
// that work began. Asked without holding any store lock, since the
// manager's lock comes first.
std::optional<BeforeWork> busy_here(const Context& context, std::string_view id) {
  return context.busy_since ? context.busy_since(id) : std::nullopt;
}

struct Verdict {
  Applied applied = Applied::Skipped;
  // The version a held meeting is judged against, and its record: it had
  // them before the work that held it began.
  std::optional<std::int64_t> held;
  std::optional<session::SessionRecord> before;
};

// Whether a pulled change of the meeting may be applied now. Call with the
// session's store lock held, so that no local edit lands between the
// judgement and the writes. `busy` was asked just before the lock.
//   - this device's own change coming back (the version last exchanged,
//     while the meeting is still at it) leaves the files alone;
//   - an unexchanged local edit at least as new as the pulled version wins.
//     A held meeting is judged by the version it had before the work that
//     held it: what that work wrote is not a local edit;
//   - a deletion here at least as new as a pulled update wins;
//   - a busy meeting is held, and the page stops before the item.
Verdict judge(const std::string& id, std::int64_t updated_at, bool deleted, const std::optional<BeforeWork>& busy) {
  std::int64_t exchanged = 0;
  std::optional<std::int64_t> tombstone;
  Verdict verdict;
  {
    std::lock_guard lock(SYNC_STATE_LOCK);
    const SyncState state = SyncState::load();
    if (auto it = state.meetings.find(id); it != state.meetings.end()) exchanged = it->second;
    if (auto it = state.tombstones.find(id); it != state.tombstones.end()) tombstone = it->second;
    if (auto it = state.held.find(id); it != state.held.end()) {
      verdict.held = it->second;
      if (auto record = state.held_records.find(id); record != state.held_records.end()) verdict.before = record->second;
    }
  }
  if (!verdict.held && busy) {
    verdict.held = busy->version;
    verdict.before = busy->record;
  }
  const std::int64_t local = verdict.held ? *verdict.held : local_version(id);
  if (updated_at == exchanged && local == exchanged) return verdict;
  if (local > exchanged && local >= updated_at) return verdict;
  if (!deleted && tombstone && *tombstone >= updated_at) return verdict;
  verdict.applied = busy ? Applied::Held : Applied::Changed;
  return verdict;
}

// Holds the meeting with the version and record it had before the work
// began; a meeting already held keeps its first ones.
void hold(const std::string& id, const Verdict& verdict) {
  std::lock_guard lock(SYNC_STATE_LOCK);
  SyncState state = SyncState::load();
  if (!state.held.emplace(id, *verdict.held).second) return;
  if (verdict.before) state.held_records.emplace(id, *verdict.before);
  (void)state.save();
}

// After a pulled item was applied: the exchanged version (nothing for a
// deletion, which also ends the meeting's hold) and, for a meeting still
// held, the record its next pulled change is judged against. A deletion
// here older than an applied update goes.
void record_exchanged(const std::string& id, std::optional<std::int64_t> version, std::int64_t updated_at,
                      const std::optional<session::SessionRecord>& held_record = std::nullopt) {
  std::lock_guard lock(SYNC_STATE_LOCK);
  SyncState state = SyncState::load();
  if (version) {
    state.meetings[id] = *version;
    if (held_record && state.held.count(id) != 0) state.held_records[id] = *held_record;
    auto tombstone = state.tombstones.find(id);
    if (tombstone != state.tombstones.end() && tombstone->second < updated_at) state.tombstones.erase(tombstone);
  } else {
    state.meetings.erase(id);
    state.tombstones.erase(id);
    state.held.erase(id);
    state.held_records.erase(id);
  }
  state.other_account.erase(id);
  (void)state.save();
}

// What was made here while a meeting was held, put back over a pulled
// update: the record's state, progress and error as the work left them, and
// whether the work wrote a transcript since (its segment list is newer than
// the version the meeting was held with). What the user changed meanwhile
// goes back too, unless the pulled change is newer than every local file
// (the rule for a meeting that was never held): the private notes when
// written since (no work writes them), and a rename or a summary
// (keep_user_fields).
struct WorkMade {
  std::optional<session::SessionRecord> record;
  bool transcript = false;
  bool user_edits_win = false;
  bool private_notes = false;
};

WorkMade work_made(const std::string& id, std::int64_t held, std::int64_t updated_at) {
  WorkMade made;
  if (auto record = session::load_record(id)) made.record = std::move(*record);
  made.transcript = file_mtime_ms(session::segments_path(id)).value_or(0) > held;
  made.user_edits_win = local_version(id) >= updated_at;
  made.private_notes = made.user_edits_win && file_mtime_ms(session::private_notes_path(id)).value_or(0) > held;
  return made;
}

// Which of the user's changes went back over a pulled record.
struct KeptEdits {
  bool record = false;   // the pulled record was changed
  bool summary = false;  // the summary made here stays, with its note file
};

// Puts into the pulled record the title and the summary (its text, flag and
// backend, as one) where the user changed them here since the work began:
// where the local value differs from `before`, the record before the work.
// The work itself writes only the state, progress and error. `before`
// becomes what the meeting's next pulled change is judged against: a value
// taken from this pulled record no longer counts as changed here.
KeptEdits keep_user_fields(session::SessionRecord& before, const session::SessionRecord& mine,
                           session::SessionRecord& pulled) {
  KeptEdits kept;
  const auto keep = [&](auto part) {
    if (part(mine) == part(before)) {
      part(before) = part(pulled);
      return false;
    }
    if (part(mine) != part(pulled)) {
      part(pulled) = part(mine);
      kept.record = true;
    }
    return true;
  };
  keep([](auto& r) { return std::tie(r.title); });
  kept.summary = keep([](auto& r) { return std::tie(r.summary, r.has_summary, r.summary_backend); });
  return kept;
}

Applied apply_meeting(const Context& context, const json::Value& item, const std::string& id, Error& why) {
  const std::int64_t updated_at = int_of(item, "updated_at").value_or(0);
  const bool deleted = bool_of(item, "deleted");
  const json::Value* payload = nullptr;
  std::optional<session::SessionRecord> record;
  if (!deleted) {
    payload = member(item, "payload");
    if (payload == nullptr || payload->is_null()) return Applied::Skipped;
    const json::Value* record_value = member(*payload, "record");
    if (record_value == nullptr) return Applied::Skipped;
    auto read = session::SessionRecord::from_value(*record_value);
    if (!read || read->id != id ||
        (read->state != session::SessionState::Done && read->state != session::SessionState::Error)) {
      return Applied::Skipped;
    }
    record = std::move(*read);
  }

  const std::optional<BeforeWork> busy = busy_here(context, id);
  std::vector<fs::path> written;
  bool put_back = false;  // the meeting now differs from the pulled item: it goes out again
  std::optional<session::SessionRecord> held_record;  // what a held meeting's next change is judged against
  {
    // Judged and written under the session's lock, so that an edit saved
    // by another writer cannot slip in between.
    store::SessionLock lock = store::lock_session(id);
    const Verdict verdict = judge(id, updated_at, deleted, busy);
    if (verdict.applied == Applied::Held) hold(id, verdict);
    if (verdict.applied != Applied::Changed) return verdict.applied;
    held_record = verdict.before;
    if (deleted) {
      session::delete_session_locked(id);
    } else {
      WorkMade made;
      if (verdict.held) made = work_made(id, *verdict.held, updated_at);
      KeptEdits kept;
      if (made.record) {
        put_back = made.record->state != record->state || made.record->progress != record->progress ||
                   made.record->error != record->error;
        record->state = made.record->state;
        record->progress = made.record->progress;
        record->error = made.record->error;
        if (held_record && made.user_edits_win) {
          kept = keep_user_fields(*held_record, *made.record, *record);
        } else if (held_record) {
          held_record = record;
        }
      }
      put_back = put_back || made.transcript || made.private_notes || kept.record || kept.summary;
      if (auto saved = session::save_record(*record); !saved) {
        why = saved.error();
        return Applied::Failed;
      }
      written.push_back(session::record_path(id));
      const auto write_text = [&](const char* key, const fs::path& path) {
        const json::Value* text = member(*payload, key);
        if (text != nullptr && text->is_string() && paths::write_atomic(path, text->get<std::string>())) {
          written.push_back(path);
        }
      };
      if (!kept.summary) write_text("note_md", session::summary_note_path(id));
      if (!made.private_notes) write_text("private_notes", session::private_notes_path(id));

      const json::Value* segments = member(*payload, "segments");
      if (made.transcript) {
        // The transcript the work wrote stays.
      } else if (auto list = session::Segment::list_from_value(segments ? *segments : json::Value::array())) {
        if (transcribe::write_transcript(id, *list)) written.push_back(session::segments_path(id));
      }
      const json::Value* participants = member(*payload, "participants");
      if (participants == nullptr || participants->is_null()) {
        ::remove(session::participants_path(id).c_str());
      } else if (auto read = session::Participants::from_value(*participants)) {
        if (paths::write_atomic(session::participants_path(id), read->serialize())) {
          written.push_back(session::participants_path(id));
        }
      }
    }
  }
  if (deleted) {
    record_exchanged(id, std::nullopt, updated_at);
    return Applied::Changed;
  }
  // The version of what this item wrote: an edit made since then is newer
  // and still goes out with the next push. What was put back makes the
  // meeting newer than what was exchanged, so it goes out too.
  std::int64_t version = 0;
  for (const auto& path : written) version = std::max(version, file_mtime_ms(path).value_or(0));
  if (put_back) version = std::min(updated_at, saturating_add(version, -1));
  record_exchanged(id, version, updated_at, held_record);
  return Applied::Changed;
}

// ---- one pull page after another ----

// Ends every hold once a pull went through the whole feed without stopping:
// each held change was met again since, with its meeting no longer busy.
void clear_held() {
  std::lock_guard lock(SYNC_STATE_LOCK);
  SyncState state = SyncState::load();
  if (state.held.empty() && state.held_records.empty()) return;
  state.held.clear();
  state.held_records.clear();
  (void)state.save();
}

// False when the round ends here, without a push: the pull request failed or
// the cursor could not be saved.
bool pull(const Context& context, const std::string& token) {
  for (int page = 1;; ++page) {
    std::int64_t cursor = 0;
    {
      std::lock_guard lock(SYNC_STATE_LOCK);
      cursor = SyncState::load().cursor;
    }
    base::http::Request request;
    request.url = base::http::service_url() + "/v1/sync/pull?since=" + std::to_string(cursor) +
                  "&limit=" + std::to_string(kPullLimit);
    auto answer = send(context, request, token);
    if (!answer) {
      log_failure("pull", answer.error().error);
      return false;
    }
    const json::Value* items = member(*answer, "items");
    const std::optional<std::int64_t> next = int_of(*answer, "next");
    const bool more = bool_of(*answer, "more");
    const std::size_t count = items != nullptr && items->is_array() ? items->size() : 0;

    std::vector<std::string> changed;
    bool folders_rewritten = false;
    bool stopped = false;  // before an item that failed or is held back
    for (std::size_t i = 0; i < count; ++i) {
      const json::Value& item = (*items)[i];
      if (!item.is_object()) continue;
      const std::string kind = text_of(item, "kind");
      const std::string id = text_of(item, "id");
      Error why;
      Applied applied = Applied::Skipped;
      if (kind == "meeting") {
        if (!paths::is_session_id(id)) continue;
        applied = apply_meeting(context, item, id, why);
        if (applied == Applied::Changed && std::find(changed.begin(), changed.end(), id) == changed.end())
          changed.push_back(id);
      } else if (kind == "folders") {
        auto rewritten = apply_folder_item(item);
        if (!rewritten) {
          applied = Applied::Failed;
          why = rewritten.error();
        } else {
          folders_rewritten = folders_rewritten || *rewritten;
        }
      }
      if (applied == Applied::Failed) {
        diag::log("sync", "pull: " + kind + " " + (kind == "meeting" ? id : "all") + " não aplicado, o cursor fica em " +
                              std::to_string(cursor) + ": " + why.full());
        stopped = true;
        break;
      }
      if (applied == Applied::Held) {
        diag::log("sync", "pull: meeting " + id + " ocupado aqui; a mudança fica para depois, o cursor fica em " +
                              std::to_string(cursor));
        stopped = true;
        break;
      }
    }

    // Any `next` beyond the cursor moves it: the service's positions are its
    // own and need not be one per change. The page cap and the no-progress
    // check below bound a round whatever it answers.
    bool moved = false;
    bool unsaved = false;
    if (!stopped && next && *next > cursor) {
      std::lock_guard lock(SYNC_STATE_LOCK);
      SyncState state = SyncState::load();
      state.cursor = std::max(*next, state.cursor);
      if (auto saved = state.save(); !saved) {
        diag::log("sync", "pull: o cursor " + std::to_string(*next) + " não foi guardado: " + saved.error().full());
        unsaved = true;
      } else {
        moved = true;
      }
    }
    for (const auto& id : changed) emit_session_changed(id);
    if (folders_rewritten) commands::emit_folders_update();
    if (unsaved) return false;
    if (stopped) return true;  // the push goes on; a held meeting is not pushed
    if (!more) {
      clear_held();
      return true;
    }
    if (!moved) {
      diag::log("sync", "pull: o serviço indicou mais páginas sem avançar o cursor (" + std::to_string(cursor) + ")");
      return true;
    }
    if (page >= kMaxPullPages) {
      diag::log("sync", "pull: " + std::to_string(kMaxPullPages) + " páginas nesta rodada; o resto fica para a próxima");
      return true;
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

// The meeting's payload; nothing when one of its files exists but cannot be read.
std::optional<json::Value> meeting_payload(const session::SessionRecord& record, Error& why) {
  const std::string& id = record.id;
  json::Value payload = json::Value::object();
  payload["record"] = record.to_value();
  auto note = paths::read_file_if_exists(session::summary_note_path(id));
  auto notes = paths::read_file_if_exists(session::private_notes_path(id));
  auto segments = paths::read_file_if_exists(session::segments_path(id));
  auto participants = paths::read_file_if_exists(session::participants_path(id));
  for (const auto* read : {&note, &notes, &segments, &participants}) {
    if (!*read) {
      why = read->error();
      return std::nullopt;
    }
  }
  payload["note_md"] = note->value_or(std::string());
  payload["private_notes"] = notes->value_or(std::string());
  // An absent segment list goes out empty; one that does not read as a
  // segment list is never sent as empty (that would empty the transcript on
  // every other device): the meeting waits until it reads again.
  json::Value segment_list = json::Value::array();
  if (*segments) {
    auto list = [&]() -> Result<json::Value> {
      json::Value value = SV_TRY(json::parse_strict(**segments, json::DuplicateKeys::KeepLast));
      SV_CHECK(session::Segment::list_from_value(value));
      return value;
    }();
    if (!list) {
      why = list.error().context(session::segments_path(id).filename().string() + " não é uma lista de segmentos");
      return std::nullopt;
    }
    segment_list = std::move(*list);
  }
  payload["segments"] = std::move(segment_list);
  json::Value people = nullptr;
  if (*participants) {
    if (auto parsed = json::parse_strict(**participants, json::DuplicateKeys::KeepLast)) people = std::move(*parsed);
  }
  payload["participants"] = std::move(people);
  return payload;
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
    // A held meeting goes out only once its pulled changes were met again.
    if (state.tombstones.count(id) != 0 || state.other_account.count(id) != 0 || state.held.count(id) != 0) continue;
    const std::int64_t version = local_version(id);
    auto exchanged = state.meetings.find(id);
    if (version <= (exchanged == state.meetings.end() ? 0 : exchanged->second)) continue;
    if (set_aside_now("meeting", id, version)) continue;
    auto record = session::load_record(id);
    if (!record) continue;
    Error why;
    auto payload = meeting_payload(*record, why);
    if (!payload) {
      diag::log("sync", "push: " + id + " fica para a próxima rodada: " + why.full());
      continue;
    }
    items.push_back(make_item("meeting", id, version, false, std::move(*payload)));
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
        if (tombstone != state.tombstones.end() && tombstone->second == sent.updated_at) state.tombstones.erase(tombstone);
      } else if (tombstone == state.tombstones.end()) {
        state.meetings[sent.id] = sent.updated_at;  // deleted meanwhile: the tombstone goes out next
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
  if (!pull(context, *token)) return;
  push(context, *token, account);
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
