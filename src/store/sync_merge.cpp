/*
 * Reduces a meeting, whether read from disk or pulled, to one text per field (its form), then
 * decides field by field which side stands. read_local runs first, because read_pulled starts from
 * its forms and merge compares the two sets. merge and changed_here weigh the forms against the
 * base hashes, or against file times where there is no base. Hashes stored earlier only match
 * while the forms keep exactly the same text. The functions return values and write no file
 * themselves, so carrying out the chosen sides is the caller's work.
 */
#include "store/sync_merge.h"

#include <openssl/sha.h>

#include <algorithm>
#include <span>

#include "base/paths.h"
#include "store/account.h"

namespace sorvalen::sync {
namespace {

std::size_t at(Field field) { return static_cast<std::size_t>(field); }

// A form that no base holds: the field counts as changed here.
constexpr std::string_view kUnreadable = "!unreadable";

// The JSON quotes keep ordinary text apart from the '!' that opens an unreadable form: a note
// reading !x becomes "!x" with its quotes. Line feeds are escaped too.
std::string text_form(const std::string& text) { return json::compact(json::Value(text)); }

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Compact JSON holds no raw line feed, so the first one always separates the record's values from
// the note. With no summary, no backend and an empty note the form is [null,false,null], a line
// feed, then "".
std::string summary_form(const session::SessionRecord& record, std::string_view note_form) {
  const json::Value fields =
      json::Value::array({optional_text(record.summary), record.has_summary, optional_text(record.summary_backend)});
  return json::compact(fields) + "\n" + std::string(note_form);
}

std::string work_form(const session::SessionRecord& record) {
  const json::Value fields = json::Value::array(
      {std::string(session::to_name(record.state)), record.progress, optional_text(record.error), record.started_at,
       record.ended_at ? json::Value(*record.ended_at) : json::Value(nullptr), record.duration_seconds});
  return json::compact(fields);
}

void put_record_forms(Forms& forms, const session::SessionRecord& record, std::string_view note_form) {
  forms[at(Field::Title)] = text_form(record.title);
  forms[at(Field::Summary)] = summary_form(record, note_form);
  forms[at(Field::Work)] = work_form(record);
}

// An absent file and a payload with null or missing participants share the form "null", so they
// compare equal.
std::string participants_form(const std::optional<session::Participants>& participants) {
  return participants ? participants->serialize() : std::string("null");
}

// The summary's note part of a form (after its first line feed).
std::string_view note_part(std::string_view summary) {
  // No line feed is found when the meeting has no record here, since its Summary form was then
  // never filled.
  const std::size_t feed = summary.find('\n');
  return feed == std::string_view::npos ? summary : summary.substr(feed + 1);
}

bool written_after(const std::filesystem::path& path, std::int64_t since) {
  // A file without a time counts as 0. The comparison is strict: a write in the same millisecond
  // as `since` is not a change.
  return file_mtime_ms(path).value_or(0) > since;
}

// Compares the same three values that summary_form writes; the two must stay in step.
bool same_summary(const session::SessionRecord& a, const session::SessionRecord& b) {
  return a.summary == b.summary && a.has_summary == b.has_summary && a.summary_backend == b.summary_backend;
}

}  // namespace

// Keeps 12 of the digest's 32 bytes, which base64url turns into 16 characters. Another length
// would make every stored base differ, and unchanged fields would count as edited here.
std::string field_hash(std::string_view form) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(form.data()), form.size(), digest);
  return account::base64url(std::span<const std::uint8_t>(digest, 12));
}

FieldHashes hashes_of(const Forms& forms) {
  FieldHashes out;
  for (std::size_t i = 0; i < forms.size(); ++i) out[i] = field_hash(forms[i]);
  return out;
}

// Fills the forms even when a file fails to read, but builds the payload only when there is a
// record, all four files were read and the segments form a list. Otherwise `why` holds the first
// error, or stays unset when only the record is missing.
LocalMeeting read_local(std::string_view id) {
  LocalMeeting out;
  if (auto record = session::load_record(id)) out.record = std::move(*record);
  auto note = paths::read_file_if_exists(session::summary_note_path(id));
  auto notes = paths::read_file_if_exists(session::private_notes_path(id));
  auto segments = paths::read_file_if_exists(session::segments_path(id));
  auto participants = paths::read_file_if_exists(session::participants_path(id));

  // A missing note and an empty one get the same form, so creating an empty file is no change.
  const std::string note_form = note ? text_form(note->value_or(std::string())) : std::string(kUnreadable);
  if (out.record) put_record_forms(out.forms, *out.record, note_form);
  out.forms[at(Field::Notes)] = notes ? text_form(notes->value_or(std::string())) : std::string(kUnreadable);

  // An absent segment list goes out empty; one that does not read as a
  // segment list is never sent as empty (that would empty the transcript on
  // every other device): the meeting waits until it reads again.
  json::Value segment_list = json::Value::array();
  std::optional<Error> bad_segments;
  if (!segments) {
    out.forms[at(Field::Transcript)] = kUnreadable;
  } else if (!*segments) {
    out.forms[at(Field::Transcript)] = session::Segment::write_pretty_list({});
  } else {
    // The lambda gives SV_TRY a place to return to: a parse error ends up in `list` instead of
    // leaving read_local.
    auto list = [&]() -> Result<std::vector<session::Segment>> {
      segment_list = SV_TRY(json::parse_strict(**segments, json::DuplicateKeys::KeepLast));
      return session::Segment::list_from_value(segment_list);
    }();
    if (list) {
      out.forms[at(Field::Transcript)] = session::Segment::write_pretty_list(*list);
    } else {
      // The leading '!' makes changed_here report an edit, so the damaged text is not taken for an
      // untouched field.
      out.forms[at(Field::Transcript)] = "!" + **segments;
      bad_segments =
          list.error().context(session::segments_path(id).filename().string() + " não é uma lista de segmentos");
    }
  }

  json::Value people = nullptr;
  if (!participants) {
    out.forms[at(Field::Participants)] = kUnreadable;
  } else if (!*participants) {
    out.forms[at(Field::Participants)] = participants_form(std::nullopt);
  } else if (auto parsed = json::parse_strict(**participants, json::DuplicateKeys::KeepLast)) {
    people = std::move(*parsed);
    auto read = session::Participants::from_value(people);
    out.forms[at(Field::Participants)] = read ? participants_form(*read) : "!" + json::compact(people);
  } else {
    out.forms[at(Field::Participants)] = "!" + **participants;
  }

  if (!out.record) return out;
  // The payload below dereferences these results, so it must come after this check.
  for (const auto* read : {&note, &notes, &segments, &participants}) {
    if (!*read) {
      out.why = read->error();
      return out;
    }
  }
  if (bad_segments) {
    out.why = std::move(*bad_segments);
    return out;
  }
  json::Value payload = json::Value::object();
  payload["record"] = out.record->to_value();
  payload["note_md"] = note->value_or(std::string());
  payload["private_notes"] = notes->value_or(std::string());
  payload["segments"] = std::move(segment_list);
  payload["participants"] = std::move(people);
  out.payload = std::move(payload);
  return out;
}

// Starting from the local forms makes notes, segments or participants that the payload lacks or
// garbles compare as equal, and merge then keeps the ones here. `carried` tells which fields
// really came.
PulledMeeting read_pulled(session::SessionRecord record, const json::Value& payload, const Forms& local) {
  PulledMeeting out;
  out.forms = local;
  out.carried[at(Field::Title)] = true;
  out.carried[at(Field::Work)] = true;
  const auto member = [&](const char* key) -> const json::Value* {
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
  };
  if (const json::Value* note = member("note_md"); note != nullptr && note->is_string()) {
    out.note_md = note->get<std::string>();
    out.carried[at(Field::Summary)] = true;
  }
  // Must run before the record is moved away. Without note_md the local note form stands in, so
  // only the record's own summary values can differ.
  put_record_forms(out.forms, record, out.note_md ? text_form(*out.note_md) : note_part(local[at(Field::Summary)]));
  out.record = std::move(record);
  if (const json::Value* notes = member("private_notes"); notes != nullptr && notes->is_string()) {
    out.private_notes = notes->get<std::string>();
    out.forms[at(Field::Notes)] = text_form(*out.private_notes);
    out.carried[at(Field::Notes)] = true;
  }
  const json::Value* segments = member("segments");
  // A missing list reads as empty and counts as carried; one that does not parse leaves the local
  // form in place.
  if (auto list = session::Segment::list_from_value(segments ? *segments : json::Value::array())) {
    out.forms[at(Field::Transcript)] = session::Segment::write_pretty_list(*list);
    out.segments = std::move(*list);
    out.carried[at(Field::Transcript)] = true;
  }
  const json::Value* people = member("participants");
  if (people == nullptr || people->is_null()) {
    // Sets the outer optional with an empty inner one, meaning "no participants". Assigning
    // nullopt would instead mean that nothing usable came.
    out.participants.emplace(std::nullopt);
  } else if (auto read = session::Participants::from_value(*people)) {
    out.participants.emplace(std::move(*read));
  }
  if (out.participants) {
    out.forms[at(Field::Participants)] = participants_form(*out.participants);
    out.carried[at(Field::Participants)] = true;
  }
  return out;
}

// An unreadable form counts as changed before anything else is asked. Next the base hash decides,
// and file times serve only when there is no base.
bool changed_here(std::string_view id, Field field, const LocalMeeting& local, const FieldHashes* base,
                  const TimeBase& times) {
  const std::string& form = local.forms[at(field)];
  if (!form.empty() && form.front() == '!') return true;
  if (base != nullptr) return field_hash(form) != (*base)[at(field)];
  // Title, summary and work share the record file, so its time alone cannot tell which of them was
  // edited. A mark narrows that down for title and summary, but not for work.
  const bool record_written = written_after(session::record_path(id), times.since);
  // What an older version's mark says of the record's title and summary.
  const auto record_part = [&](auto same) {
    if (times.mark == nullptr) return record_written;
    if (!times.mark->record || !local.record) return false;
    return !same(*local.record, *times.mark->record);
  };
  switch (field) {
    case Field::Title:
      return record_part([](const auto& a, const auto& b) { return a.title == b.title; });
    case Field::Summary:
      return record_part(same_summary) || written_after(session::summary_note_path(id), times.since);
    case Field::Notes:
      return written_after(session::private_notes_path(id), times.since);
    case Field::Transcript:
      return written_after(session::segments_path(id), times.since);
    case Field::Participants:
      return written_after(session::participants_path(id), times.since);
    case Field::Work:
      return record_written;
  }
  return true;
}

FieldHashes base_from_times(std::string_view id, const LocalMeeting& local, const TimeBase& times) {
  FieldHashes out;
  for (const Field field : kFields) {
    // Storing the current hash for a field already edited would hide that edit: changed_here would
    // find the hashes equal and the pulled version would replace it.
    out[at(field)] = changed_here(id, field, local, nullptr, times) ? std::string(kUnknownHash)
                                                                     : field_hash(local.forms[at(field)]);
  }
  return out;
}

std::int64_t field_time_ms(std::string_view id, Field field) {
  const auto time_of = [](const std::filesystem::path& path) { return file_mtime_ms(path).value_or(0); };
  switch (field) {
    case Field::Title:
    case Field::Work:
      return time_of(session::record_path(id));
    case Field::Summary:
      // The summary lives in two files and the later write counts: record at 1000 and note at 1500
      // give 1500.
      return std::max(time_of(session::record_path(id)), time_of(session::summary_note_path(id)));
    case Field::Notes:
      return time_of(session::private_notes_path(id));
    case Field::Transcript:
      return time_of(session::segments_path(id));
    case Field::Participants:
      return time_of(session::participants_path(id));
  }
  return 0;
}

// The order of the tests matters. With base A: mine A and theirs B takes theirs; mine C and theirs
// A keeps mine; mine C and theirs B goes by time. Without a record here, everything is taken.
Sides merge(std::string_view id, const LocalMeeting& local, const PulledMeeting& pulled, const FieldHashes* base,
            const FieldHashes* previous, const TimeBase& times, std::int64_t updated_at, bool busy) {
  Sides sides;
  sides.fill(Side::There);
  if (!local.record) return sides;
  for (const Field field : kFields) {
    Side& side = sides[at(field)];
    const std::string& mine = local.forms[at(field)];
    const std::string& theirs = pulled.forms[at(field)];
    if (mine == theirs || (busy && field == Field::Work)) {
      side = Side::Here;
    } else if (previous != nullptr && field_hash(theirs) == (*previous)[at(field)]) {
      side = Side::Here;  // built before this device's push reached the other device
    } else if (!changed_here(id, field, local, base, times)) {
      side = Side::There;
    } else if (base != nullptr && field_hash(theirs) == (*base)[at(field)]) {
      side = Side::Here;  // changed here only
    } else {
      // A tie stays here: against a file time of 2000, an updated_at of 2000 keeps the local field
      // and 2001 takes the pulled one.
      side = updated_at > field_time_ms(id, field) ? Side::There : Side::Here;
    }
  }
  return sides;
}

}  // namespace sorvalen::sync
