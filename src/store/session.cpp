/*
 * Reads, writes and lists session records, one JSON file per session, and finds a session's WAV
 * channels. A single load goes through the strict parser and `from_value`, which yields an error
 * text; a listing goes through `RecordReader`, which fills a flat table of fields from parser
 * events and yields only a record or nothing. Both paths must accept the same input, so a change
 * to the fields or their rules has to be made in both. Saving does not lock, so a load-change-save
 * needs the session's store lock around it, as `update_title` does.
 */
#include "store/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <system_error>

#include "base/paths.h"
#include "base/parallel.h"
#include "base/texts.h"
#include "store/session_lock.h"

namespace sorvalen::session {
namespace {

namespace fs = std::filesystem;

// Indexed by the value of `SessionState`: names are turned into states and back by position, so
// the order here must match the enum's.
constexpr std::array<std::string_view, 5> kStateNames = {"idle", "recording", "processing", "done", "error"};

json::Ordered optional_text(const std::optional<std::string>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

Result<SessionRecord> record_from_text(std::string_view text) {
  return SessionRecord::from_value(SV_TRY(json::parse_strict(text)));
}

// Reads a record straight from the parser's events, with the same outcome
// as the strict parse followed by SessionRecord::from_value (but no error
// text): for listing many records without building a tree per file. Each
// field's value is kept as one of the few forms the decoding looks at;
// unknown keys (and whatever they hold) are skipped.
class RecordReader : public json::EventTypes {
 public:
  // The position in this list is the field's slot in `m_fields`, its place in the array form and
  // the number `take()` uses, so reordering it means changing `take()` as well.
  static constexpr std::array<std::string_view, 11> kFields = {
      "id",      "title",   "state", "started_at", "ended_at", "duration_seconds", "has_summary",
      "summary_backend", "summary", "error", "progress"};

  bool null() { return scalar(field(Kind::Null)); }
  bool boolean(bool v) { return scalar(field(Kind::Bool, v)); }
  // Integers are stored as doubles, so that `take()` has a single number form to check.
  bool number_integer(number_integer_t v) { return scalar(field(Kind::Number, false, static_cast<double>(v))); }
  bool number_unsigned(number_unsigned_t v) { return scalar(field(Kind::Number, false, static_cast<double>(v))); }
  bool number_float(number_float_t v, const string_t&) { return scalar(field(Kind::Number, false, v)); }
  bool string(string_t& v) { return scalar(field(Kind::String, false, 0, std::move(v))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Refuses a repeated key at any depth, even inside a value that is otherwise skipped. Only a key
  // of the root selects a field; deeper keys leave `m_slot` alone.
  bool key(string_t& k) {
    auto& level = m_stack.back();
    if (std::find(level.keys.begin(), level.keys.end(), k) != level.keys.end()) return false;
    level.keys.push_back(k);
    if (m_stack.size() == 1) {
      m_slot = kSkip;
      for (std::size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i] == k) m_slot = static_cast<int>(i);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The record, decoded by the rules of SessionRecord::from_value.
  std::optional<SessionRecord> take() {
    auto text = [](const Field& f) { return f.kind == Kind::String ? std::optional(f.text) : std::nullopt; };
    auto number = [](const Field& f) { return f.kind == Kind::Number ? std::optional(f.number) : std::nullopt; };
    // The numbers below are positions in `kFields`. `absent_or_null` serves the fields that may be
    // null; `present` serves those that may be missing but not null, since a null then fails the
    // check of its kind.
    const auto& f = m_fields;
    auto present = [&](std::size_t i) { return f[i].kind != Kind::Missing; };
    auto absent_or_null = [&](std::size_t i) { return f[i].kind == Kind::Missing || f[i].kind == Kind::Null; };
    SessionRecord r;
    auto id = text(f[0]);
    auto title = text(f[1]);
    auto started = number(f[3]);
    if (!id || !title || !started) return std::nullopt;
    r.id = std::move(*id);
    r.title = std::move(*title);
    r.started_at = *started;
    // Both "done" and {"done": null} leave the name in `text`, so one lookup serves the two forms.
    if (f[2].kind != Kind::String && f[2].kind != Kind::Enum) return std::nullopt;
    auto state = std::find(kStateNames.begin(), kStateNames.end(), f[2].text);
    if (state == kStateNames.end()) return std::nullopt;
    r.state = static_cast<SessionState>(state - kStateNames.begin());
    if (!absent_or_null(4)) {
      if (!number(f[4])) return std::nullopt;
      r.ended_at = f[4].number;
    }
    if (present(5)) {
      if (!number(f[5])) return std::nullopt;
      r.duration_seconds = f[5].number;
    }
    if (present(6)) {
      if (f[6].kind != Kind::Bool) return std::nullopt;
      r.has_summary = f[6].flag;
    }
    for (auto [i, target] : {std::pair{std::size_t{7}, &r.summary_backend}, std::pair{std::size_t{8}, &r.summary},
                             std::pair{std::size_t{9}, &r.error}}) {
      if (absent_or_null(i)) continue;
      if (!text(f[i])) return std::nullopt;
      *target = f[i].text;
    }
    if (present(10)) {
      if (!text(f[10])) return std::nullopt;
      r.progress = f[10].text;
    }
    return r;
  }

 private:
  // Missing and Null are kept apart because some fields accept only the first. Other marks a list
  // or map that is not an enum form, which `take()` refuses for a known field.
  enum class Kind { Missing, Null, Bool, Number, String, Enum, Other };
  struct Field {
    Kind kind = Kind::Missing;
    bool flag = false;
    double number = 0;
    std::string text;  // a string, or the name of an enum written as {"name": null}
  };
  static Field field(Kind kind, bool flag = false, double number = 0, std::string text = {}) {
    Field f;
    f.kind = kind;
    f.flag = flag;
    f.number = number;
    f.text = std::move(text);
    return f;
  }
  struct Level {
    bool object = false;
    std::vector<std::string> keys;  // objects: the keys seen, for repeats
    std::size_t elements = 0;       // arrays: the elements seen
  };
  static constexpr int kSkip = -1;

  // Where the value that starts now belongs: a field, or nowhere (kSkip).
  // Only called for values directly inside the root.
  int field_slot() {
    // In a root map the slot was set by the preceding key. In a root array the position decides:
    // the fourth element has index 3 and is `started_at`. Since each call advances the count, it
    // must be called exactly once per value. A twelfth element has index 11, past the last field,
    // and sets `m_too_long`.
    Level& root = m_stack.front();
    if (root.object) return m_slot;
    const std::size_t i = root.elements++;
    if (i >= kFields.size()) m_too_long = true;
    return i < kFields.size() ? static_cast<int>(i) : kSkip;
  }
  bool scalar(Field value) {
    if (m_stack.empty()) return false;  // the root must be a map or a sequence
    // Depth 2 is the inside of a field's own container. With {"done": null} the candidate
    // survives; a value other than null, or a second key, ends it. The value itself is not stored,
    // because only the key matters.
    if (m_stack.size() == 2 && m_enum_candidate) {
      // The one value of a field's map: {"name": null} names an enum variant.
      if (value.kind != Kind::Null || m_stack.back().keys.size() != 1) m_enum_candidate = false;
      return true;
    }
    // Values nested deeper belong to no field and are passed over.
    if (m_stack.size() != 1) return true;
    const int slot = field_slot();
    if (slot != kSkip) m_fields[static_cast<std::size_t>(slot)] = std::move(value);
    return !m_too_long;
  }
  bool open(bool object) {
    // Caps the nesting, and with it the size of `m_stack`.
    if (m_stack.size() >= json::kMaxDepth) return false;
    if (m_stack.size() == 1) {
      // The slot is remembered until the container closes, because asking again then would count a
      // further element of a root array.
      m_container_slot = field_slot();
      if (m_too_long) return false;
      m_enum_candidate = object;
    } else if (m_stack.size() == 2) {
      m_enum_candidate = false;  // a container inside a field's map
    }
    m_stack.push_back(Level{object, {}, 0});
    return true;
  }
  bool close() {
    const Level level = std::move(m_stack.back());
    m_stack.pop_back();
    // After the pop, a depth of 1 means that a value directly inside the root has just ended. At
    // any other depth either the root itself or something nested was closed, and there is nothing
    // to store.
    if (m_stack.size() != 1 || m_container_slot == kSkip) return true;
    Field& field = m_fields[static_cast<std::size_t>(m_container_slot)];
    // Set first so that a container never passes for a missing field: `ended_at` given as [] is
    // refused, not read as absent.
    field = RecordReader::field(Kind::Other);
    // The key count is needed as well, since an empty map keeps the candidate flag but names
    // nothing.
    if (level.object && m_enum_candidate && level.keys.size() == 1) {
      field.kind = Kind::Enum;
      field.text = level.keys.front();
    }
    return true;
  }

  // The containers now open, outermost first: size 1 is directly inside the root, size 2 inside a
  // field's value.
  std::vector<Level> m_stack;
  std::array<Field, kFields.size()> m_fields{};
  int m_slot = kSkip;            // the field of the key just read in a root map
  int m_container_slot = kSkip;  // the field of the container being read
  // Whether the map being read as a field's value can still turn out to be {"name": null}.
  bool m_enum_candidate = false;
  // Set when a root array has more elements than there are fields; the read is then refused.
  bool m_too_long = false;
};

}  // namespace

std::optional<SessionRecord> SessionRecord::read_fast(std::string_view text) {
  RecordReader reader;
  // The fields are decoded only after a successful read, so a text refused halfway never yields a
  // partial record.
  if (!json::read_events(text, reader)) return std::nullopt;
  return reader.take();
}

// The state is used as an index without a range check, so it must be one of the five enumerators.
std::string_view to_name(SessionState state) { return kStateNames[static_cast<std::size_t>(state)]; }

json::Value to_value(SessionState state) { return json::Value(std::string(to_name(state))); }

Result<SessionState> state_from_value(const json::Value& value) {
  auto index = SV_TRY(json::enum_index(value, "SessionState",
                                       {kStateNames[0], kStateNames[1], kStateNames[2], kStateNames[3],
                                        kStateNames[4]}));
  return static_cast<SessionState>(index);
}

// Wraps the name as a JSON string so that names and values are checked, and refused, by the same
// code.
Result<SessionState> state_from_name(std::string_view name) {
  return state_from_value(json::Value(std::string(name)));
}

// The order of these assignments is the order of the keys in the file and in replies. Absent
// optional values are written as null instead of being dropped, so all the keys are there every
// time.
json::Ordered session_record_fields_json(const SessionRecord& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.id;
  o["title"] = r.title;
  o["state"] = std::string(to_name(r.state));
  o["started_at"] = r.started_at;
  o["ended_at"] = r.ended_at ? json::Ordered(*r.ended_at) : json::Ordered(nullptr);
  o["duration_seconds"] = r.duration_seconds;
  o["has_summary"] = r.has_summary;
  o["summary_backend"] = optional_text(r.summary_backend);
  o["summary"] = optional_text(r.summary);
  o["error"] = optional_text(r.error);
  o["progress"] = r.progress;
  return o;
}

std::string SessionRecord::to_pretty_json() const { return json::pretty(session_record_fields_json(*this)); }

std::string SessionRecord::serialize() const { return json::compact(session_record_fields_json(*this)); }

json::Value SessionRecord::to_value() const { return json::to_generic(session_record_fields_json(*this)); }

Result<SessionRecord> SessionRecord::from_value(const json::Value& value) {
  // The names are listed in the array form's order. Below, `required`, `optional` and `defaulted`
  // carry the reading rules that `RecordReader::take` repeats by hand.
  auto f = SV_TRY(json::Fields::open(value, "SessionRecord",
                                     {"id", "title", "state", "started_at", "ended_at", "duration_seconds",
                                      "has_summary", "summary_backend", "summary", "error", "progress"}));
  SessionRecord r;
  r.id = SV_TRY(f.required("id", json::as_string));
  r.title = SV_TRY(f.required("title", json::as_string));
  r.state = SV_TRY(f.required("state", state_from_value));
  r.started_at = SV_TRY(f.required("started_at", json::as_f64));
  r.ended_at = SV_TRY(f.optional("ended_at", json::as_f64));
  r.duration_seconds = SV_TRY(f.defaulted("duration_seconds", json::as_f64, 0.0));
  r.has_summary = SV_TRY(f.defaulted("has_summary", json::as_bool, false));
  r.summary_backend = SV_TRY(f.optional("summary_backend", json::as_string));
  r.summary = SV_TRY(f.optional("summary", json::as_string));
  r.error = SV_TRY(f.optional("error", json::as_string));
  r.progress = SV_TRY(f.defaulted("progress", json::as_string, std::string()));
  return r;
}

Result<SessionRecord> SessionRecord::deserialize(std::string_view text) { return record_from_text(text); }

Error not_found_error(std::string_view id) {
  std::string text(texts::pick("Sessão '", "Session '"));
  text += id;
  text += texts::pick("' não encontrada.", "' not found.");
  return Error(std::move(text));
}

// Recognises a system failure by the shape of its text: a single message, with no context added,
// that ends like " (os error 13)". Changing how such errors are worded, or adding context in
// `load_record`, would make them count as a missing session.
Error load_error(std::string_view id, const Error& error) {
  // Only a failure of the system (to open or read the file) other than a
  // missing file is told apart; a record that is absent, unreadable as JSON
  // or names another id is a session that does not exist.
  const bool system_failure = error.chain().size() == 1 && error.message().ends_with(")") &&
                              error.message().find(" (os error ") != std::string::npos;
  if (!paths::is_session_id(id) || !system_failure || error == Error::from_errno(ENOENT)) return not_found_error(id);
  std::string text(texts::pick("Não foi possível ler a sessão '", "Could not read session '"));
  text += id;
  text += "': ";
  text += error.full();
  return Error(std::move(text));
}

fs::path record_path(std::string_view id) { return paths::notes_dir() / (std::string(id) + ".json"); }

Status require_record(std::string_view id) {
  // Looks only at whether the directory entry exists; the record is neither opened nor parsed. The
  // answer holds only while the caller keeps the session's lock.
  struct stat st {};
  if (!paths::is_session_id(id) || ::lstat(record_path(id).c_str(), &st) != 0) return fail(not_found_error(id));
  return {};
}

Result<SessionRecord> load_record(std::string_view id) {
  if (!paths::is_session_id(id)) return fail("sessão inexistente: '" + std::string(id) + "'");
  const std::string text = SV_TRY(paths::read_file(record_path(id)));
  SessionRecord record = SV_TRY(record_from_text(text));
  // Keeps a file that was copied or renamed from being loaded as another session, whose files a
  // later save under the stored id would then change.
  if (record.id != id)
    return fail("o id gravado '" + record.id + "' difere do arquivo '" + std::string(id) + "'");
  return record;
}

Status save_record(const SessionRecord& record) {
  // All checks come before the write, so a refused record leaves the existing file as it was.
  if (!paths::is_session_id(record.id)) return fail("id de sessão inválido: '" + record.id + "'");
  if (!std::isfinite(record.started_at)) return fail("`started_at` não é um número finito");
  if (!std::isfinite(record.duration_seconds)) return fail("`duration_seconds` não é um número finito");
  return paths::write_atomic(record_path(record.id), record.to_pretty_json());
}

std::optional<std::string_view> listed_record_id(std::string_view file_name) {
  constexpr std::string_view kExt = ".json";
  // A bare ".json" is refused for having no id, and a name such as "{id}.json.bak" for its ending.
  // The result is a view into `file_name` and must not outlive it.
  if (file_name.size() <= kExt.size() || !file_name.ends_with(kExt)) return std::nullopt;
  const std::string_view id = file_name.substr(0, file_name.size() - kExt.size());
  if (!paths::is_session_id(id)) return std::nullopt;
  return id;
}

std::optional<SessionRecord> read_listed_record(const fs::path& dir, std::string_view file_name) {
  const auto id = listed_record_id(file_name);
  if (!id) return std::nullopt;
  auto text = paths::read_file(dir / file_name);
  if (!text) return std::nullopt;
  auto record = SessionRecord::read_fast(*text);
  // Applies the same id check as `load_record`, so that a listing does not show a session that
  // could not be opened by its id.
  if (!record || record->id != *id) return std::nullopt;
  return record;
}

std::vector<SessionRecord> list_records() {
  std::vector<std::string> names;
  std::error_code ec;
  const fs::path dir = paths::notes_dir();
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Filtering by name here means that unrelated files in the folder are never opened.
    if (listed_record_id(name)) names.push_back(std::move(name));
  }
  // Greatest file name first: with session ids, newest first; "{id}.json"
  // without milliseconds sorts above the same second with them ("." > "-").
  std::sort(names.begin(), names.end(), std::greater<>());
  // The records are read in parallel, each from the one folder walked above.
  std::vector<std::optional<SessionRecord>> slots(names.size());
  tasks::parallel_for(names.size(), [&](std::size_t i) { slots[i] = read_listed_record(dir, names[i]); });
  std::vector<SessionRecord> out;
  out.reserve(names.size());
  // Closes the gaps left by files that did not load, keeping the order.
  for (auto& slot : slots)
    if (slot) out.push_back(std::move(*slot));
  return out;
}

Result<SessionRecord> update_title(std::string_view id, std::string_view title) {
  if (!paths::is_session_id(id)) return fail(not_found_error(id));
  // Taken before the load and held until the return, so that the record saved is based on the
  // latest one and a change by another holder of the lock is not lost.
  store::SessionLock lock = store::lock_session(id);
  auto record = load_record(id);
  // Turns the loader's error into the text meant for the user, which tells a missing session from
  // a failed read.
  if (!record) return fail(load_error(id, record.error()));
  record->title = std::string(title);
  SV_CHECK(save_record(*record));
  // The move is explicit because `*record` is not a plain local variable and would otherwise be
  // copied into the result.
  return std::move(*record);
}

std::vector<ChannelAudio> channel_wavs(std::string_view id) {
  std::vector<ChannelAudio> out;
  if (!paths::is_session_id(id)) return out;
  for (std::string_view channel : {"voce", "outros"}) {
    fs::path wav = paths::recordings_dir() / (std::string(id) + "_" + std::string(channel) + ".wav");
    struct stat st {};
    // The limit is exclusive: a file of exactly 1024 bytes is left out, one of 1025 is kept.
    if (::stat(wav.c_str(), &st) == 0 && st.st_size > 1024) out.push_back({std::string(channel), wav});
  }
  return out;
}

}  // namespace sorvalen::session
