// A meeting's transcript and participants files and the detail of one meeting.
//
// Files of session "{}" (the id must have the session-id form, see
// paths::is_session_id; any other id is a session that does not exist):
//   transcripts/{}.json               the segments (Segment::write_pretty_list)
//   transcripts/{}.txt                one "[HH:MM:SS] speaker: text" line per segment
//   transcripts/{}.participants.json  Participants::serialize
//   notes/{}.md                       summary note (Markdown)
//   notes/{}.private.md               the user's private notes
//
// Every file is replaced whole through paths::write_atomic, so a reader sees
// the old or the new content of each. All functions are blocking file
// operations on the caller's thread; none throws.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/session.h"

namespace sorvalen::session {

// One utterance. Times in seconds from the start of the recording.
struct Segment {
  double start = 0.0;
  double end = 0.0;
  std::string speaker;  // "Você", "Outros", a participant's or a user-given name
  std::string channel;  // "voce" or "outros"; empty when the file had none
  std::string text;

  friend bool operator==(const Segment&, const Segment&) = default;

  // Reading rules: `start`, `end`, `speaker`, `text` required, `channel`
  // defaults to ""; unknown keys ignored; the array form is accepted.
  [[nodiscard]] static Result<Segment> from_value(const json::Value& value);
  [[nodiscard]] static Result<std::vector<Segment>> list_from_value(const json::Value& value);
  // The bytes of transcripts/{}.json: keys in field order, "[]" when empty.
  static std::string write_pretty_list(const std::vector<Segment>& segments);
};

struct SpeakingSpan {
  std::string name;
  double start = 0.0;
  double end = 0.0;

  friend bool operator==(const SpeakingSpan&, const SpeakingSpan&) = default;

  [[nodiscard]] static Result<SpeakingSpan> from_value(const json::Value& value);
  [[nodiscard]] static Result<std::vector<SpeakingSpan>> list_from_value(const json::Value& value);
};

// The people seen during a call.
struct Participants {
  std::vector<std::string> roster;
  std::vector<SpeakingSpan> speaking;

  friend bool operator==(const Participants&, const Participants&) = default;

  // `roster` and `speaking` required.
  [[nodiscard]] static Result<Participants> from_value(const json::Value& value);
  // The bytes of transcripts/{}.participants.json.
  std::string serialize() const;
};

// Everything the meeting view shows of one session.
struct SessionDetail {
  SessionRecord record;
  std::optional<std::string> note_markdown;  // notes/{}.md
  std::optional<std::string> transcript;     // transcripts/{}.txt
  std::vector<Segment> segments;
  std::vector<std::string> audio_channels;   // "voce", "outros" whose WAV exists
  std::optional<Participants> participants;
  std::string private_notes;                 // "" when absent

  // Compact JSON: the record's eleven keys, then note_markdown, transcript,
  // segments, audio_channels, participants, private_notes.
  std::string serialize() const;
};

// "HH:MM:SS" of a start time in whole seconds, truncated towards zero; hours
// are not wrapped and take more digits from 100 hours on. A negative or NaN
// start counts as 0 and an infinite or huge one is clamped, so any double
// gives a line.
std::string line_time(double start_s);
// The text of transcripts/{}.txt: "[{time}] {speaker}: {text}" per segment,
// joined by line feeds, no line feed after the last line; texts as they are.
std::string transcript_text(const std::vector<Segment>& segments);

// Paths of the session's files; none touches the disk, and the id must
// already have passed paths::is_session_id.
std::filesystem::path segments_path(std::string_view id);         // transcripts/{}.json
std::filesystem::path transcript_text_path(std::string_view id);  // transcripts/{}.txt
std::filesystem::path summary_note_path(std::string_view id);     // notes/{}.md
std::filesystem::path participants_path(std::string_view id);
std::filesystem::path private_notes_path(std::string_view id);

// The segments of transcripts/{}.json; empty when absent, unreadable or invalid.
std::vector<Segment> load_segments(std::string_view id);
// The same, parsed only when `worth_parsing` says yes to the file's bytes
// (empty otherwise): lets a search skip files that cannot hold a match.
std::vector<Segment> load_segments(std::string_view id, const std::function<bool(std::string_view)>& worth_parsing);
// The participants file; nothing when absent, unreadable or invalid.
std::optional<Participants> read_participants(std::string_view id);

// One step of the channel walk: takes names off the front of `remaining`
// until one whose recordings/{id}_{name}.wav exists (any size) and returns it;
// nothing when none is left.
std::optional<std::string> first_audio_channel(std::span<const std::string_view>& remaining,
                                               std::string_view id);

// The detail of one session. Fails only when the record cannot be loaded:
// "Sessão '{}' não encontrada." / "Session '{}' not found." (UI_ENGLISH).
[[nodiscard]] Result<SessionDetail> load_detail(std::string_view id);

// Replaces the transcript of an existing session (segments as passed) and
// returns its new detail. The record must load, else the not-found error and
// nothing is written. Takes the session's store lock (store/session_lock.h):
// do not call it while holding that lock.
[[nodiscard]] Result<SessionDetail> update_transcript(std::string_view id,
                                                      const std::vector<Segment>& segments);

}  // namespace sorvalen::session

namespace sorvalen::transcribe {

// Writes transcripts/{id}.txt, then transcripts/{id}.json, each through
// paths::write_atomic; when the text write fails the segment file is left as
// it was. Takes no lock: a caller doing load-change-save holds the session's
// store lock around it. A non-finite time is written as the nearest finite
// number (NaN as 0), never as null, so the file always reads back.
[[nodiscard]] Status write_transcript(std::string_view id,
                                      const std::vector<session::Segment>& segments);

}  // namespace sorvalen::transcribe
