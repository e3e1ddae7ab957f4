// Session records: the stored description of one meeting, notes/{id}.json.
//
// File form (`SessionRecord::to_pretty_json`, written by `save_record`): one
// object, the eleven keys in field order, every key present (an absent
// optional value as null), two-space indentation, no final line feed.
//
// Reading rules (text or JSON value alike): `id`, `title`, `state` and
// `started_at` required; `ended_at`, `summary_backend`, `summary`, `error`
// may be missing or null; `duration_seconds` (0), `has_summary` (false) and
// `progress` ("") may be missing but not null; a repeated key is refused
// ("duplicate field `{}`"); unknown keys are ignored; numbers may be integers;
// the array form (the field values in field order) is accepted too.
//
// Ids and files: an id names files only when it has the session-id form
// (paths::is_session_id). Every operation here treats any other id as a
// session that does not exist, and never touches a file for it. A record
// file whose stored `id` differs from its file name is unreadable.
//
// All functions are blocking file operations on the caller's thread; none
// throws. No function here takes a lock except `update_title`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace sorvalen::session {

enum class SessionState {
  Idle,        // "idle": nothing records (recording status only)
  Recording,   // "recording": the capture runs
  Processing,  // "processing": stopped, waiting for or undergoing transcription
  Done,        // "done": transcript written
  Error,       // "error": failed or interrupted
};

// The lower-case name, e.g. "processing".
std::string_view to_name(SessionState state);
// The name as a JSON string.
json::Value to_value(SessionState state);
// One of the five names (exact, lower case); any other text is
// "unknown variant `{}`, expected one of `idle`, `recording`, …".
[[nodiscard]] Result<SessionState> state_from_name(std::string_view name);
// A name string or the one-key object form {"done": null}.
[[nodiscard]] Result<SessionState> state_from_value(const json::Value& value);

struct SessionRecord {
  std::string id;                              // session id; names every file of the session
  std::string title;
  SessionState state = SessionState::Idle;
  double started_at = 0.0;                     // seconds since 1970 with fraction
  std::optional<double> ended_at;              // absent while recording
  double duration_seconds = 0.0;
  bool has_summary = false;
  std::optional<std::string> summary_backend;
  std::optional<std::string> summary;          // Markdown
  std::optional<std::string> error;
  std::string progress;                        // last progress text shown to the user

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;

  // The record file's bytes (pretty, field order). A non-finite number comes
  // out as null; `save_record` refuses such a record instead.
  std::string to_pretty_json() const;
  // The same keys and order, compact: command replies and `session:update`.
  std::string serialize() const;
  // A generic object of the eleven keys (byte order on output); non-finite
  // numbers become null. For sync, packages and agent tools.
  json::Value to_value() const;

  // Parses a record's text (strict: see the reading rules above).
  [[nodiscard]] static Result<SessionRecord> deserialize(std::string_view text);
  // The same outcome without the error's text, read straight from the
  // parser's events: for reading many records at once.
  [[nodiscard]] static std::optional<SessionRecord> read_fast(std::string_view text);
  // Decodes a record from a JSON value (object or array form).
  [[nodiscard]] static Result<SessionRecord> from_value(const json::Value& value);
};

// The eleven key-value pairs in field order, as an object that the writers of
// larger replies (StartResult, SessionDetail) extend with their own keys.
json::Ordered session_record_fields_json(const SessionRecord& record);

// "Sessão '{}' não encontrada." / "Session '{}' not found." (UI_ENGLISH), the
// id exactly as passed: what every caller reports for a record that does not exist.
Error not_found_error(std::string_view id);

// What to report when `load_record(id)` failed with `error`: not_found_error
// when the record file does not exist, else "Não foi possível ler a sessão
// '{}': {}" / "Could not read session '{}': {}" with the failure, so that a
// full descriptor table or a denied read is never taken for a missing meeting.
Error load_error(std::string_view id, const Error& error);

// notes/{id}.json. The id must already have passed paths::is_session_id.
std::filesystem::path record_path(std::string_view id);

// Fails with not_found_error(id) when the record file is gone (the session
// was deleted). Every writer of a session's files calls it under the
// session's store lock right before writing, so that nothing of a deleted
// meeting is written again: deletion removes the files under the same lock.
[[nodiscard]] Status require_record(std::string_view id);

// Reads notes/{id}.json. Errors (no context of their own): "sessão inexistente: '{}'"
// for an id without the session-id form; the I/O error; the JSON reader's
// error; "o id gravado '{}' difere do arquivo '{}'" when the stored id is another.
[[nodiscard]] Result<SessionRecord> load_record(std::string_view id);

// Writes the record's file form to notes/{record.id}.json through
// paths::write_atomic (creating `notes` when missing). Refuses, writing
// nothing, an id without the session-id form ("id de sessão inválido: '{}'")
// and a non-finite `started_at` or `duration_seconds` ("`started_at` não é
// um número finito"), which would be written as null and never read back.
// Takes no lock: a load-change-save holds the session's store lock around it.
[[nodiscard]] Status save_record(const SessionRecord& record);

// Every readable record of `notes`, greatest file name (newest id) first.
// Only "{id}.json" files with a session id as name are read; a file that
// fails to load is left out silently. Never fails: no folder gives [].
std::vector<SessionRecord> list_records();
// The listing's rule for one entry of `notes`: the id of a "{id}.json" name
// with a session id, else none; and that file's record when it loads and
// holds the same id.
std::optional<std::string_view> listed_record_id(std::string_view file_name);
std::optional<SessionRecord> read_listed_record(const std::filesystem::path& dir, std::string_view file_name);

// Loads the record, sets its title exactly as passed, saves it and returns
// it. A record that does not load gives not_found_error(id); a failed save
// its I/O error. Takes the session's store lock (store/session_lock.h) for
// the load-change-save: do not call it while holding that lock.
[[nodiscard]] Result<SessionRecord> update_title(std::string_view id, std::string_view title);

// One recorded channel: "voce" (microphone) or "outros" (system audio).
struct ChannelAudio {
  std::string name;
  std::filesystem::path path;  // recordings/{id}_{name}.wav

  friend bool operator==(const ChannelAudio&, const ChannelAudio&) = default;
};

// The channels whose recordings/{id}_{name}.wav (links followed) holds more
// than 1024 bytes, "voce" before "outros"; missing, unreadable or small files
// are left out. Empty for an id without the session-id form.
std::vector<ChannelAudio> channel_wavs(std::string_view id);

}  // namespace sorvalen::session
