/*
 * Holds the command bodies that do their work in the command layer, on top of the store,
 * configuration, account and package functions. Arguments are decoded first, so a bad one is
 * answered before anything has changed. Title, deletion and folder changes wake the sync once they
 * are saved. Failures leave either as the outermost message or as the whole chain of causes,
 * depending on the command.
 */
#include "app/commands/inline_commands.h"

#include <algorithm>
#include <map>

#include "app/commands/audio_commands.h"
#include "base/http.h"
#include "base/paths.h"
#include "base/texts.h"
#include "base/unicode.h"
#include "recording/session_manager.h"
#include "store/account.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/package.h"
#include "store/recordings.h"
#include "store/session.h"
#include "store/sync_state.h"
#include "store/transcript.h"

namespace sorvalen::commands {
namespace {

// `corrections`: an object whose every value is a string.
Result<json::Value> read_corrections(const json::Value& value) {
  // Refused first because `items` would also walk an array. Together with the string test below,
  // this lets `normalize_corrections` read each value as a string without a type check of its own.
  if (!value.is_object()) return fail(json::invalid_type(value, "a map"));
  for (const auto& [key, v] : value.items()) {
    if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  }
  return value;
}

bool is_blank(const std::string& text) { return unicode::trim(text).empty(); }

Error browser_context(Error error) {
  // Adds the action as the outermost message, so a chain reply reads "open the browser: no
  // opener".
  return std::move(error).context(std::string(texts::pick("abrir o navegador", "open the browser")));
}

// Why a meeting cannot be deleted now: it is being recorded, or its
// transcription or summary is queued or running. None when it is free.
std::optional<Error> deletion_refused(recording::SessionManager& manager, const std::string& id) {
  // Held across both tests, so the active recording and the two busy sets are read at one moment,
  // as long as their writers take the same mutex.
  std::lock_guard lock(manager.mutex);
  if (manager.active && manager.active->id == id) {
    return Error(std::string(texts::pick("Esta reunião está sendo gravada. Pare ou cancele a gravação antes de excluí-la.",
                                         "This meeting is being recorded. Stop or cancel the recording before deleting it.")));
  }
  if (manager.transcribing.count(id) || manager.summarizing.count(id)) {
    return Error(std::string(texts::pick(
        "Esta reunião ainda está sendo transcrita ou resumida. Exclua-a quando terminar.",
        "This meeting is still being transcribed or summarised. Delete it once that is done.")));
  }
  return std::nullopt;
}

}  // namespace

Outcome update_title(app::AppState& state, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  auto title = args.string("title");
  if (!title) return reply_message(title.error());
  auto record = session::update_title(*id, *title);
  if (!record) return reply_message(record.error());
  // Only after a successful save, and only if a sync is attached; the reply then carries the
  // updated record and not just a confirmation.
  if (state.wake_sync) state.wake_sync();
  return record->serialize();
}

Outcome delete_session(app::AppState& state, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  // Work that already runs finds the meeting gone and writes nothing more
  // (session::require_record); a busy meeting is refused so that what the
  // user sees running never ends in a meeting that vanished under it.
  if (state.sessions) {
    // Without a session manager there is nothing to ask, and the deletion goes on unchecked.
    if (auto refused = deletion_refused(*state.sessions, *id)) return reply_message(*refused);
  }
  // The tombstone first: a deletion the sync cannot report would bring the
  // meeting back from the service, so the files stay when it is not saved.
  if (auto recorded = sync::record_tombstone(*id); !recorded) return reply_chain(recorded.error());
  // The sync may run before the files are gone, because the tombstone it has to report is already
  // saved.
  if (state.wake_sync) state.wake_sync();
  // Nothing from this call reaches the answer: once the tombstone is saved, the reply is true.
  session::delete_session(*id);
  return reply_json(json::Value(true));
}

std::map<std::string, std::string> normalize_corrections(const json::Value& corrections) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : corrections.items()) {  // ascending byte order of the keys
    const std::string wrong(unicode::trim(key));
    const std::string right(unicode::trim(value.get<std::string>()));
    // A pair needs text on both sides; one that is blank after trimming is dropped silently and
    // does not fail the whole update.
    if (wrong.empty() || right.empty()) continue;
    // Pairs that differ only in letter case are dropped: "api" to "API" goes, while " teh " to
    // "the" is kept as "teh".
    if (unicode::to_lower(wrong) == unicode::to_lower(right)) continue;
    // With " teh" and "teh" both present, the one with the space sorts first, so the value of
    // "teh" stays.
    out[wrong] = right;  // of two keys equal once trimmed, the later one wins
  }
  return out;
}

Outcome update_corrections(app::AppState&, const Args& args) {
  auto corrections = args.decode("corrections", read_corrections);
  if (!corrections) return reply_message(corrections.error());
  // Rebuilt from the normalised pairs, so the reply shows exactly what was stored and not what the
  // page sent.
  json::Value dictionary = json::Value::object();
  for (const auto& [wrong, right] : normalize_corrections(*corrections)) dictionary[wrong] = right;
  // Replaces the whole dictionary: a correction missing from the call is gone afterwards, and an
  // empty object clears them all.
  if (auto written = paths::write_atomic(paths::corrections_file(), json::pretty(dictionary)); !written) {
    return reply_message(written.error());
  }
  return reply_json(dictionary);
}

Outcome add_session_to_folder(app::AppState& state, const Args& args) {
  auto folder_id = args.string("folderId");
  if (!folder_id) return reply_message(folder_id.error());
  auto session_id = args.string("sessionId");
  if (!session_id) return reply_message(session_id.error());
  if (auto added = folders::add_session(*folder_id, *session_id); !added) return reply_message(added.error());
  // Reached only when the session was added, so a failed call neither announces a folder change
  // nor wakes the sync.
  emit_folders_update();
  if (state.wake_sync) state.wake_sync();
  return reply_null();
}

Outcome preview_meeting_package(app::AppState& state, const Args& args) {
  auto path = args.string("path");
  if (!path) return reply_message(path.error());
  // The page's text is turned into a file path by the pending-package state, while `settle` below
  // is given the text exactly as the page sent it.
  auto package = package::read(state.pending_package.file_path(*path));
  if (!package) {
    state.pending_package.settle(*path);  // nothing the user could import
    return reply_message(package.error());
  }
  const json::Value& object = package->value;

  // Segments that are absent or cannot be read leave the list empty. The preview still answers,
  // with a segment count of 0 and no names taken from speakers.
  std::vector<session::Segment> segments;
  if (auto it = object.find("segments"); it != object.end()) {
    if (auto read = session::Segment::list_from_value(*it)) segments = std::move(*read);
  }
  std::vector<std::string> names;
  std::optional<session::Participants> participants;
  if (auto it = object.find("participants"); it != object.end()) {
    // An empty roster is treated like a missing one, so the names can still come from the
    // segments.
    if (auto read = session::Participants::from_value(*it); read && !read->roster.empty()) participants = *read;
  }
  if (participants) {
    names = participants->roster;
  } else {
    // Collects each speaker once, in order of first appearance: Ana, Rui, Ana gives Ana, Rui.
    for (const auto& segment : segments) {
      if (std::find(names.begin(), names.end(), segment.speaker) == names.end()) names.push_back(segment.speaker);
    }
  }
  // The preview says only whether there are notes; their text is not sent to the page. Notes made
  // of whitespace alone count as none, as does a summary of that kind.
  const auto notes = object.find("private_notes");
  const bool has_private_notes =
      notes != object.end() && notes->is_string() && !is_blank(notes->get<std::string>());
  const auto& summary = package->record.summary;

  json::Ordered preview = json::Ordered::object();
  preview["title"] = package->record.title;
  preview["started_at"] = package->record.started_at;
  preview["duration_seconds"] = package->record.duration_seconds;
  preview["participants"] = names;
  preview["segment_count"] = segments.size();
  preview["has_summary"] = summary.has_value() && !is_blank(*summary);
  preview["has_private_notes"] = has_private_notes;
  return reply_json(preview);
}

Outcome take_pending_package(app::AppState& state, const Args&) {
  auto path = state.pending_package.take();
  // Null tells the page that no package is waiting, which is an ordinary answer and not a failure.
  return reply_json(path ? json::Value(*path) : json::Value(nullptr));
}

Outcome set_unsaved_work(app::AppState& state, const Args& args) {
  auto unsaved = args.boolean("unsaved");
  if (!unsaved) return reply_message(unsaved.error());
  // Lives only in the shared state and is not written to disk here; the page has to call again
  // when its work is saved.
  state.page_unsaved = *unsaved;
  return reply_null();
}

Outcome decline_meeting_package(app::AppState& state, const Args& args) {
  auto path = args.string("path");
  if (!path) return reply_message(path.error());
  // The same call that ends an unreadable package in the preview, here for one the user turned
  // down.
  state.pending_package.settle(*path);
  return reply_null();
}

Outcome audio_output_device(app::AppState& state, const Args&) {
  // Reads only the configuration, without listing devices as `audio_devices` does, so it can
  // answer on the calling thread without the blocking pool.
  auto device = configured_device(*state.config, "output_device");
  return reply_json(device ? json::Value(*device) : json::Value(nullptr));
}

Outcome transcription_language(app::AppState& state, const Args&) {
  return reply_json(json::Value(std::string(config::to_name(state.config->transcription_language()))));
}

Outcome set_transcription_language(app::AppState& state, const Args& args) {
  // A value the decoder refuses is answered as an argument error before the configuration is
  // touched.
  auto language = args.decode("language", config::language_from_value);
  if (!language) return reply_message(language.error());
  // Holds just the one setting, nested as {"transcription":{"language":…}}. Each double brace
  // makes an object with one key; a single pair around a key and its value would make a
  // two-element array. The name comes from `to_name`, so it matches what `transcription_language`
  // reports.
  const json::Value patch = {{"transcription", {{"language", std::string(config::to_name(*language))}}}};
  if (auto saved = state.config->persist_overlay(patch); !saved) return reply_chain(saved.error());
  return reply_null();
}

Outcome mcp_status(app::AppState& state, const Args&) {
  return reply_json(state.mcp_status->snapshot().to_value());
}

Outcome get_account(app::AppState& state, const Args&) {
  return account::AccountInfo{account::read_account_email(*state.config)}.serialize();
}

Outcome sign_in(app::AppState& state, const Args&) {
  if (!state.opener) return reply_chain(browser_context(Error("no opener")));
  // Null means that the sign-in has begun, not that anyone is signed in; the completion starts
  // later, from a deep link.
  if (auto started = account::sign_in(state.sign_in, *state.opener); !started) return reply_chain(started.error());
  return reply_null();
}

Outcome open_site(app::AppState& state, const Args& args) {
  auto path = args.string("path");
  if (!path) return reply_message(path.error());
  // The path is appended directly to the service address, so it has to open with exactly one
  // slash: "/account" passes, while "account" would run into the host name and is refused, as are
  // "//x" and empty text.
  if (path->empty() || (*path)[0] != '/' || path->rfind("//", 0) == 0) {
    return tl::unexpected<std::string>(std::string(texts::pick("caminho inválido: ", "invalid path: ")) + *path);
  }
  if (!state.opener) return reply_chain(browser_context(Error("no opener")));
  auto opened = state.opener->open_uri(base::http::service_url() + *path);
  // The opener's own error stays as the cause behind the browser message, so the chain reply shows
  // both.
  if (!opened) return reply_chain(browser_context(opened.error()));
  return reply_null();
}

Outcome sign_out(app::AppState& state, const Args&) {
  // Uses the shared HTTP client and runs as a task, so a slow service does not hold up the next
  // command. The reply is the account information that remains after signing out.
  auto info = account::sign_out(*state.config, *base::http::client());
  if (!info) return reply_chain(info.error());
  return info->serialize();
}

Outcome account_details(app::AppState& state, const Args&) {
  // Failures go out as the whole chain, so the cause beneath the outermost message reaches the
  // page too.
  auto details = account::account_details(*state.config, *base::http::client());
  if (!details) return reply_chain(details.error());
  return reply_json(*details);
}

}  // namespace sorvalen::commands
