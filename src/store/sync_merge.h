// A meeting as the sync exchanges it, field by field, and the three-way merge
// of a pulled meeting against its base: what was last exchanged with the
// service (pulled and applied, or pushed), kept in sync.json as one hash per
// field (SyncState::bases).
//
// Fields, each merged as one unit, in this order:
//   title         the record's title
//   summary       the record's summary, has_summary and summary_backend, with
//                 notes/{}.md
//   notes         notes/{}.private.md
//   transcript    transcripts/{}.json (the .txt is made from it, the speakers
//                 are in it)
//   participants  transcripts/{}.participants.json
//   work          the record's state, progress, error, started_at, ended_at and
//                 duration_seconds; while the meeting is recorded or
//                 transcribed here they are this device's alone
// A field's hash is taken of its form as it travels: texts as JSON strings
// (bytes that are not UTF-8 replaced, as when they are sent), the segment list
// and the participants as their files are written; an absent file is an empty
// text, an empty list, null. A file that cannot be read, or a segment list
// that does not read as one, has a form starting with "!", which no hash of a
// base is taken of: such a field counts as changed here. Hash: the first 96
// bits of SHA-256 as base64url (16 characters).
//
// The merge, per field, with L the local form, R the pulled one and B the base:
//   L equals R                  nothing to do
//   R is what this device's     L is kept (R was built before that push
//   last accepted push of the   reached the other device)
//   field replaced
//   not changed here (L == B)   R is taken
//   not changed there (R == B)  L is kept
//   changed on both sides       the newer wins: R when the item's updated_at is
//                               greater than the time of the field's own file
//                               here (the title and the work: the record; the
//                               summary: the record or notes/{}.md, whichever
//                               is later; the notes, the transcript, the
//                               participants: their file)
// A pulled meeting carries the other device's whole state, not only what it
// changed: one it built before this device's push reached it holds the fields
// that push replaced, which therefore do not count as changed there.
// A meeting with no base yet (never merged or pushed since this version) is
// judged by file times instead: a field counts as changed here when a file
// holding it was written after `since` (the version last exchanged, or the
// one an older version marked, SyncState::unmerged), and as changed there
// whenever it differs.
//
// Everything here reads files and takes no lock; callers hold the session's
// store lock where they write what the merge decided.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/session.h"
#include "store/sync_state.h"
#include "store/transcript.h"

namespace sorvalen::sync {

enum class Field : std::size_t { Title, Summary, Notes, Transcript, Participants, Work };
inline constexpr std::array<Field, kMeetingFields> kFields = {Field::Title,      Field::Summary,      Field::Notes,
                                                              Field::Transcript, Field::Participants, Field::Work};

// The forms of a meeting's fields, indexed by Field.
using Forms = std::array<std::string, kMeetingFields>;

std::string field_hash(std::string_view form);
FieldHashes hashes_of(const Forms& forms);

// The hash of a base field that is not known (a meeting given its base after
// its exchange, whose field had changed here since): it equals no field's
// hash, so the field counts as changed here, and as changed there.
inline constexpr std::string_view kUnknownHash = "-";

// The meeting as it is here.
struct LocalMeeting {
  std::optional<session::SessionRecord> record;  // nothing: no readable record
  Forms forms;
  // The push's payload (record, note_md, private_notes, segments,
  // participants); nothing when a file cannot be read or the segment list
  // does not read as one (`why` says which), or without a record.
  std::optional<json::Value> payload;
  Error why;
};
LocalMeeting read_local(std::string_view id);

// A pulled meeting: its record, its fields' forms (a field the item leaves
// as it is takes the local form) and what taking each field writes.
struct PulledMeeting {
  session::SessionRecord record;
  Forms forms;
  // Whether the item carries the field whole (the title and the work always
  // do); a field it does not carry keeps its base.
  std::array<bool, kMeetingFields> carried{};
  std::optional<std::string> note_md;                   // text: written when taken
  std::optional<std::string> private_notes;             // text: written when taken
  std::optional<std::vector<session::Segment>> segments;  // read: written when taken
  // Set when the item says what the participants are: a list to write, or
  // none to remove the file.
  std::optional<std::optional<session::Participants>> participants;
};
PulledMeeting read_pulled(session::SessionRecord record, const json::Value& payload, const Forms& local);

// How a meeting without a base is judged (see above).
struct TimeBase {
  std::int64_t since = 0;
  // An older version's mark: the title and summary count as changed here only
  // when they differ from its record (none: they count as unchanged).
  const Unmerged* mark = nullptr;
};

// Whether the field counts as changed here. `base` is the meeting's base
// when it has one; otherwise `times` judges it by its files' times.
bool changed_here(std::string_view id, Field field, const LocalMeeting& local, const FieldHashes* base,
                  const TimeBase& times);

// The base a meeting gets after its exchange: each field's hash as it is
// now, or kUnknownHash where it changed here since (judged as `changed_here`
// judges a meeting without a base).
FieldHashes base_from_times(std::string_view id, const LocalMeeting& local, const TimeBase& times);

// Which side each field is taken from.
enum class Side { Here, There };
using Sides = std::array<Side, kMeetingFields>;

// The time of the field's own file here (see above), in ms; 0 when none exists.
std::int64_t field_time_ms(std::string_view id, Field field);

// The merge of a pulled meeting (see above). `previous`: the fields this
// device's last accepted pushes replaced (SyncState::previous), when any.
// `updated_at`: the item's. `busy`: the meeting is recorded or transcribed
// here, so its work fields stay. Without a local record every field is taken.
Sides merge(std::string_view id, const LocalMeeting& local, const PulledMeeting& pulled, const FieldHashes* base,
            const FieldHashes* previous, const TimeBase& times, std::int64_t updated_at, bool busy);

}  // namespace sorvalen::sync
