/*
 * Reads and writes a session's transcript files, and gathers them with its record into one detail.
 * Segment lists on disk go through a reader fed by parser events, while values already parsed go
 * through the from_value functions. Writing turns the segments into a readable text and a JSON
 * list; update_transcript() does this under the session lock and then reads everything back.
 * Reading is lenient except for the record: a file that is missing or does not read gives an empty
 * or absent part of the detail, not an error.
 */
#include "store/transcript.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "base/paths.h"
#include "store/codec.h"
#include "store/session_lock.h"

namespace sorvalen::session {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kChannels = {"voce", "outros"};

using store::finite_or_nearest;

template <class T>
Result<std::vector<T>> list_of(const json::Value& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(SV_TRY(T::from_value(item)));
  return out;
}

json::Ordered segment_value(const Segment& s) {
  json::Ordered o = json::Ordered::object();
  o["start"] = finite_or_nearest(s.start);
  o["end"] = finite_or_nearest(s.end);
  o["speaker"] = s.speaker;
  o["channel"] = s.channel;
  o["text"] = s.text;
  return o;
}

json::Ordered participants_value(const Participants& p) {
  json::Ordered spans = json::Ordered::array();
  for (const auto& span : p.speaking) {
    json::Ordered o = json::Ordered::object();
    o["name"] = span.name;
    o["start"] = finite_or_nearest(span.start);
    o["end"] = finite_or_nearest(span.end);
    spans.push_back(std::move(o));
  }
  json::Ordered o = json::Ordered::object();
  o["roster"] = p.roster;
  o["speaking"] = std::move(spans);
  return o;
}

// Reads and strictly parses a JSON file of the session; nothing on any failure.
std::optional<json::Value> read_json(const fs::path& path) {
  auto text = paths::read_file(path);
  if (!text) return std::nullopt;
  auto value = json::parse_strict(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> read_text(const fs::path& path) {
  auto text = paths::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Reads a segment list straight from the parser's events into Segments,
// with the same outcome as the strict parse followed by
// Segment::list_from_value: repeated keys anywhere, nesting beyond
// json::kMaxDepth, a wrong type, a missing field or a positional form of
// other than five elements make the whole file unreadable; unknown keys (and
// whatever they hold) are skipped. Saves building a generic tree per file.
class SegmentListReader : public json::EventTypes {
 public:
  // Each event returns false to stop the parse, which makes the whole file unreadable. No field
  // takes a null or a boolean, so both pass only inside an unknown key's value.
  bool null() { return slot() == kSkip; }
  bool boolean(bool) { return slot() == kSkip; }
  bool number_integer(number_integer_t v) { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) { return number(static_cast<double>(v)); }
  bool string(string_t& v) {
    // slot() counts positional elements, so its result is kept and not asked for again. Only
    // indexes 2, 3 and 4 take text; a string in the place of a time stops the parse.
    const int s = slot();
    std::string* target = s == 2 ? &m_current.speaker : s == 3 ? &m_current.channel : s == 4 ? &m_current.text : nullptr;
    if (!target) return s == kSkip;
    *target = std::move(v);
    m_seen[static_cast<std::size_t>(s)] = true;
    return true;
  }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    // Repeats are looked for at every depth, also inside skipped values. Only at depth 2, directly
    // in a segment, does the key choose a field; deeper keys leave m_field alone.
    auto& keys = m_stack.back().keys;
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) return false;
    keys.push_back(k);
    if (m_stack.size() == 2) m_field = field_index(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::vector<Segment> take() { return std::move(m_out); }

 private:
  struct Level {
    bool object = false;
    std::vector<std::string> keys;  // objects: the keys seen, for repeats
    std::size_t elements = 0;       // arrays: the elements seen
  };
  // Field positions, as in the positional form.
  static constexpr std::array<std::string_view, 5> kFields = {"start", "end", "speaker", "channel", "text"};
  // Where a value goes besides a field position.
  static constexpr int kSkip = -1;     // inside an unknown key's value
  static constexpr int kTooMany = -2;  // a sixth positional element
  static constexpr int kRoot = -3;     // the whole list
  static constexpr int kSegment = -4;  // one element of the list

  static int field_index(std::string_view k) {
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (kFields[i] == k) return static_cast<int>(i);
    return kSkip;
  }
  // Where the value that starts now belongs; called once per value.
  int slot() {
    // The depth tells the place: nothing open is the root, one level is the list, two are inside a
    // segment, and more can only be below an unknown key, since open() refuses containers in field
    // places.
    if (m_stack.empty()) return kRoot;
    if (m_stack.size() == 1) return kSegment;
    if (m_stack.size() > 2) return kSkip;
    Level& level = m_stack.back();
    if (level.object) return m_field;
    // In the positional form [0, 1.5, "A", "voce", "hi"] the elements get 0 to 4 in turn; a sixth
    // gets kTooMany, which every caller refuses.
    const std::size_t i = level.elements++;
    return i < kFields.size() ? static_cast<int>(i) : kTooMany;
  }
  bool number(double v) {
    const int s = slot();
    if (s != 0 && s != 1) return s == kSkip;
    (s == 0 ? m_current.start : m_current.end) = v;
    m_seen[static_cast<std::size_t>(s)] = true;
    return true;
  }
  bool open(bool object) {
    if (m_stack.size() >= json::kMaxDepth) return false;
    // Asked before the push, so that the container takes its place in its parent and counts as one
    // element there.
    const int s = slot();
    if (s == kRoot) {
      if (object) return false;  // the list must be an array
    } else if (s == kSegment) {
      // Both start afresh for each segment: otherwise a field seen in the one before would hide a
      // missing field in this one.
      m_current = Segment();
      m_seen = {};
    } else if (s != kSkip) {
      return false;  // a container where a number or a string belongs
    }
    m_stack.push_back(Level{object, {}, 0});
    return true;
  }
  bool close() {
    // Read before the pop: at depth 2 the level being closed is the segment itself, and its kind
    // decides whether channel may be absent. {"start": 0, "end": 1, "speaker": "A", "text": "hi"}
    // passes with an empty channel, while [0, 1, "A", "voce"] fails because text was not seen.
    const bool segment_done = m_stack.size() == 2;
    const bool was_object = m_stack.back().object;
    m_stack.pop_back();
    if (!segment_done) return true;
    // Object form: channel may be left out; positional form: all five.
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (!m_seen[i] && (i != 3 || !was_object)) return false;
    m_out.push_back(std::move(m_current));
    return true;
  }

  std::vector<Level> m_stack;
  Segment m_current;
  std::array<bool, 5> m_seen{};
  int m_field = kSkip;
  std::vector<Segment> m_out;
};

// The segment list of a file's text; nothing when it does not read.
std::optional<std::vector<Segment>> parse_segment_list(std::string_view text) {
  SegmentListReader reader;
  // Segments gathered before a failure are dropped with the reader, so a damaged file never gives
  // a partial list.
  if (!json::read_events(text, reader)) return std::nullopt;
  return reader.take();
}

}  // namespace

// SegmentListReader keeps its own copy of these rules for files. A new or renamed field also needs
// its place in kFields and m_seen there, and the indexes tested in string(), number() and close().
Result<Segment> Segment::from_value(const json::Value& value) {
  auto f = SV_TRY(json::Fields::open(value, "Segment", {"start", "end", "speaker", "channel", "text"}));
  Segment s;
  s.start = SV_TRY(f.required("start", json::as_f64));
  s.end = SV_TRY(f.required("end", json::as_f64));
  s.speaker = SV_TRY(f.required("speaker", json::as_string));
  s.channel = SV_TRY(f.defaulted("channel", json::as_string, std::string()));
  s.text = SV_TRY(f.required("text", json::as_string));
  return s;
}

Result<std::vector<Segment>> Segment::list_from_value(const json::Value& value) {
  return list_of<Segment>(value);
}

// The sync hashes a transcript in this very form, so a change to the key order or the layout would
// make transcripts with a base count as changed here.
std::string Segment::write_pretty_list(const std::vector<Segment>& segments) {
  json::Ordered list = json::Ordered::array();
  for (const auto& s : segments) list.push_back(segment_value(s));
  return json::pretty(list);
}

Result<SpeakingSpan> SpeakingSpan::from_value(const json::Value& value) {
  auto f = SV_TRY(json::Fields::open(value, "SpeakingSpan", {"name", "start", "end"}));
  SpeakingSpan s;
  s.name = SV_TRY(f.required("name", json::as_string));
  s.start = SV_TRY(f.required("start", json::as_f64));
  s.end = SV_TRY(f.required("end", json::as_f64));
  return s;
}

Result<std::vector<SpeakingSpan>> SpeakingSpan::list_from_value(const json::Value& value) {
  return list_of<SpeakingSpan>(value);
}

Result<Participants> Participants::from_value(const json::Value& value) {
  auto f = SV_TRY(json::Fields::open(value, "Participants", {"roster", "speaking"}));
  Participants p;
  p.roster = SV_TRY(f.required("roster", store::as_string_list));
  p.speaking = SV_TRY(f.required("speaking", SpeakingSpan::list_from_value));
  return p;
}

std::string Participants::serialize() const { return json::pretty(participants_value(*this)); }

std::string SessionDetail::serialize() const {
  // The record's keys and those below share one object. An absent note, transcript or participants
  // value is written as null, while private_notes is always text, empty when there is none.
  json::Ordered o = session_record_fields_json(record);
  o["note_markdown"] = note_markdown ? json::Ordered(*note_markdown) : json::Ordered(nullptr);
  o["transcript"] = transcript ? json::Ordered(*transcript) : json::Ordered(nullptr);
  json::Ordered segs = json::Ordered::array();
  for (const auto& s : segments) segs.push_back(segment_value(s));
  o["segments"] = std::move(segs);
  o["audio_channels"] = audio_channels;
  o["participants"] = participants ? participants_value(*participants) : json::Ordered(nullptr);
  o["private_notes"] = private_notes;
  return json::compact(o);
}

std::string line_time(double start_s) {
  // The largest whole number of seconds a double holds exactly; far beyond
  // any recording, and safe to convert to a 64-bit integer.
  constexpr double kMaxSeconds = 9007199254740991.0;
  double s = start_s;
  // The negated test also catches NaN, for which s > 0.0 is false, and the next line cuts
  // infinity. Without both, the conversion to an integer could be undefined.
  if (!(s > 0.0)) s = 0.0;  // negative or NaN
  if (s > kMaxSeconds) s = kMaxSeconds;
  const auto total = static_cast<std::int64_t>(s);  // truncates towards zero
  char buf[48];
  // 3725.9 becomes 3725 and prints as 01:02:05. Hours are not wrapped, so 360000 prints as
  // 100:00:00; at kMaxSeconds they take 13 digits, which still fits the buffer.
  std::snprintf(buf, sizeof buf, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, total / 3600,
                (total / 60) % 60, total % 60);
  return buf;
}

std::string transcript_text(const std::vector<Segment>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += '[';
    out += line_time(s.start);
    out += "] ";
    out += s.speaker;
    out += ": ";
    out += s.text;
    out += '\n';
  }
  // Newlines separate the lines and do not end the text, so the last one goes. An empty list gives
  // an empty text, on which pop_back would be undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

fs::path segments_path(std::string_view id) {
  return paths::transcripts_dir() / (std::string(id) + ".json");
}
fs::path transcript_text_path(std::string_view id) {
  return paths::transcripts_dir() / (std::string(id) + ".txt");
}
fs::path summary_note_path(std::string_view id) { return paths::notes_dir() / (std::string(id) + ".md"); }
fs::path participants_path(std::string_view id) {
  return paths::transcripts_dir() / (std::string(id) + ".participants.json");
}
fs::path private_notes_path(std::string_view id) {
  return paths::notes_dir() / (std::string(id) + ".private.md");
}

std::vector<Segment> load_segments(std::string_view id) {
  return load_segments(id, [](std::string_view) { return true; });
}

std::vector<Segment> load_segments(std::string_view id, const std::function<bool(std::string_view)>& worth_parsing) {
  if (!paths::is_session_id(id)) return {};
  auto text = paths::read_file(segments_path(id));
  // The caller judges the raw file text and can spare the parse. A refusal looks the same as a bad
  // id, an unreadable file or an empty list: each gives no segments.
  if (!text || !worth_parsing(*text)) return {};
  return parse_segment_list(*text).value_or(std::vector<Segment>{});
}

std::optional<Participants> read_participants(std::string_view id) {
  if (!paths::is_session_id(id)) return std::nullopt;
  auto value = read_json(participants_path(id));
  if (!value) return std::nullopt;
  auto p = Participants::from_value(*value);
  if (!p) return std::nullopt;
  return std::move(*p);
}

std::optional<std::string> first_audio_channel(std::span<const std::string_view>& remaining,
                                               std::string_view id) {
  if (!paths::is_session_id(id)) {
    remaining = {};
    return std::nullopt;
  }
  while (!remaining.empty()) {
    const std::string_view name = remaining.front();
    // Moved on before the file is tested, so that a call after a hit starts at the next name. With
    // only the second channel on disk, the first call returns it and the second call returns
    // nothing.
    remaining = remaining.subspan(1);
    const fs::path wav = paths::recordings_dir() / (std::string(id) + "_" + std::string(name) + ".wav");
    struct stat st {};
    if (::stat(wav.c_str(), &st) == 0) return std::string(name);
  }
  return std::nullopt;
}

Result<SessionDetail> load_detail(std::string_view id) {
  auto record = load_record(id);
  if (!record) return fail(load_error(id, record.error()));
  SessionDetail d;
  d.record = std::move(*record);
  d.note_markdown = read_text(summary_note_path(id));
  d.transcript = read_text(transcript_text_path(id));
  d.segments = load_segments(id);
  std::span<const std::string_view> remaining(kChannels);
  while (auto channel = first_audio_channel(remaining, id)) d.audio_channels.push_back(std::move(*channel));
  d.participants = read_participants(id);
  d.private_notes = read_text(private_notes_path(id)).value_or(std::string());
  return d;
}

Result<SessionDetail> update_transcript(std::string_view id, const std::vector<Segment>& segments) {
  {
    // Covers the check and both writes and ends with this block, before load_detail() reads. What
    // is returned is therefore what the files hold at that moment, which may include a later
    // change by another writer.
    store::SessionLock lock = store::lock_session(id);
    // A record that does not load is a session that does not exist: check it
    // before writing, so a failed call leaves no files behind.
    if (auto record = load_record(id); !record) return fail(load_error(id, record.error()));
    SV_CHECK(transcribe::write_transcript(id, segments));
  }
  return load_detail(id);
}

}  // namespace sorvalen::session

namespace sorvalen::transcribe {

Status write_transcript(std::string_view id, const std::vector<session::Segment>& segments) {
  if (!paths::is_session_id(id)) return fail(session::not_found_error(id));
  // The text goes first and the list last. local_version() looks at the list but not at the text,
  // so a failure here returns before anything that counts towards the meeting's version is
  // written.
  SV_CHECK(paths::write_atomic(session::transcript_text_path(id), session::transcript_text(segments)));
  SV_CHECK(paths::write_atomic(session::segments_path(id), session::Segment::write_pretty_list(segments)));
  return {};
}

}  // namespace sorvalen::transcribe
