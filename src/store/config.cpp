/*
 * Turns config.yaml and the JSON overlay into one value, and keeps later changes in step on disk
 * and in memory. Loading passes the YAML text to build, which assembles a JSON value from libyaml
 * events with a stack of open collections; merge_json then lays the overlay over it. A Config
 * hands out copies under a shared lock. When both of its locks are needed, m_persist is taken
 * first and held through the file work, and m_lock is taken exclusively only for the final merge
 * in memory.
 */
#include "store/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <yaml.h>

#include "base/clock.h"
#include "base/diag.h"
#include "base/paths.h"
#include "base/unicode.h"

namespace sorvalen::config {

// On a first start load writes this text and then reads it back through yaml_to_json, so an edit
// must keep it valid YAML, with no key repeated inside one mapping.
const std::string_view kDefaultTemplate =
    "# ============================================================\n"
    "# sorvalen - configuração\n"
    "# ============================================================\n"
    "\n"
    "transcription:\n"
    "  # auto | pt | en. auto detects the spoken language.\n"
    "  language: auto\n"
    "\n"
    "audio:\n"
    "  capture_system: true      # áudio do sistema = o que os outros falam\n"
    "  capture_mic: true         # microfone = você\n"
    "\n"
    "recording:\n"
    "  # detecção automática de chamada do Teams (Windows: lê o registry pra ver se\n"
    "  # o Teams está com o microfone ativo).\n"
    "  auto_detect_teams: false\n"
    "  process_name: ms-teams.exe\n"
    "  # Stop recording ~12s after Teams releases the microphone.\n"
    "  auto_stop_on_call_end: true\n"
    "  # Ask \"still in a meeting?\" after this many minutes without speech on any\n"
    "  # channel; without an answer the recording stops 2 minutes later. 0 = off.\n"
    "  silence_prompt_minutes: 5\n"
    "\n"
    "mcp:\n"
    "  # Local MCP server (Streamable HTTP) so local AI agents can search\n"
    "  # and organize meetings. Listens on 127.0.0.1 only, at http://127.0.0.1:<port>/mcp.\n"
    "  enabled: true\n"
    "  port: 47823\n"
    "\n"
    "paths:\n"
    "  recordings: recordings\n"
    "  transcripts: transcripts\n"
    "  notes: notes\n";

namespace {

namespace fs = std::filesystem;

// Indexed by the numeric value of TranscriptionLanguage, and the position found by enum_index is
// cast back to it, so the order must stay Auto 0, Pt 1, En 2.
constexpr std::string_view kLanguageNames[] = {"auto", "pt", "en"};

// ---- YAML 1.2 core schema --------------------------------------------------

// Which step of the load a YAML problem belongs to.
enum class Stage { Parse, Convert };
// The stage decides which error context yaml_to_json puts around the text.
struct YamlProblem {
  Stage stage;
  std::string text;
};
template <class T>
using Converted = tl::expected<T, YamlProblem>;

// The core schema's number forms, matched by hand: std::regex recurses once
// per character and overflows the stack on a long scalar.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips one or more characters of `accept` at `i`; false when there is none.
template <class Accept>
bool skip_some(std::string_view s, std::size_t& i, Accept accept) {
  const std::size_t from = i;
  while (i < s.size() && accept(s[i])) ++i;
  // On success `i` stands at the first character not accepted, so callers compare it with the size
  // to refuse trailing text. On false it has not moved.
  return i > from;
}

// A lone "-" also gives 1; the callers then refuse it because no digit follows.
std::size_t sign_length(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

// [-+]?[0-9]+
bool is_decimal(std::string_view s) {
  std::size_t i = sign_length(s);
  return skip_some(s, i, is_digit) && i == s.size();
}

// 0o[0-7]+ or 0x[0-9a-fA-F]+
bool is_octal_or_hexadecimal(std::string_view s) {
  // At least one digit must follow the prefix, and no sign is allowed: "0x" and "-0x1F" stay
  // strings.
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'o' && s[1] != 'x')) return false;
  std::size_t i = 2;
  if (s[1] == 'o') return skip_some(s, i, [](char c) { return c >= '0' && c <= '7'; }) && i == s.size();
  return skip_some(s, i, [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }) &&
         i == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_fraction(std::string_view s) {
  std::size_t i = sign_length(s);
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A leading dot needs a digit after it, so "." and "-." are not numbers.
    if (!skip_some(s, i, is_digit)) return false;
  } else {
    if (!skip_some(s, i, is_digit)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is ignored on purpose: digits after this dot are optional, so "1." is a number.
      skip_some(s, i, is_digit);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    i += sign_length(s.substr(i));
    // An exponent mark without digits, as in "1e" or "1e+", makes the whole scalar a string.
    if (!skip_some(s, i, is_digit)) return false;
  }
  return i == s.size();
}

// [-+]?(\.inf|\.Inf|\.INF) or \.nan|\.NaN|\.NAN
bool is_infinity_or_nan(std::string_view s) {
  const std::string_view rest = s.substr(sign_length(s));
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  // Compares `s` and not `rest`, because only infinity may carry a sign: "-.inf" matches, while
  // "-.nan" stays a string.
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

json::Value float_value(std::string_view digits) {
  // std::from_chars accepts a leading minus but not a plus, so the plus has to go first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  (void)end;
  if (ec == std::errc::result_out_of_range) return nullptr;  // beyond double: not finite
  if (ec != std::errc() || !std::isfinite(d)) return nullptr;
  return d;
}

// A plain (unquoted, untagged) scalar's value by the core schema's rules.
json::Value type_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Must come before is_fraction, which also matches plain digits and would turn 5 into a float.
  // Leading zeros do not mean octal here: "010" is 10.
  if (is_decimal(s)) {
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
    // Negative numbers parse as signed and the others as unsigned, so integers are exact from
    // -2^63 up to 2^64 - 1.
    if (digits.front() == '-') {
      std::int64_t v = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (r.ec == std::errc()) return v;
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (r.ec == std::errc()) return v;
    }
    return float_value(s);  // an integer beyond 64 bits reads as a float
  }
  if (is_octal_or_hexadecimal(s)) {
    std::uint64_t v = 0;
    // from_chars does not understand the 0o or 0x prefix, so parsing starts after those two
    // characters: "0x1F" parses "1F" in base 16 and gives 31.
    auto r = std::from_chars(s.data() + 2, s.data() + s.size(), v, s[1] == 'o' ? 8 : 16);
    if (r.ec == std::errc()) return v;
    // Unlike a decimal integer, an octal or hexadecimal one beyond 64 bits keeps its text instead
    // of becoming a float.
    return s;
  }
  if (is_fraction(s)) return float_value(s);
  // .inf / .nan have no JSON number: they read as null, like every non-finite float.
  if (is_infinity_or_nan(s)) return nullptr;
  return s;
}

// Bounds on what aliases may build: a config.yaml is a few dozen keys, so a
// document nested deeper than this, or whose aliases copy more values than
// this, is refused instead of being expanded (an alias inside the node it
// names, or nested aliases that double at every level).
constexpr std::size_t kMaxYamlDepth = 64;
constexpr std::size_t kMaxAliasValues = 100000;

Converted<json::Value> parse_problem(std::string text) { return tl::unexpected(YamlProblem{Stage::Parse, std::move(text)}); }
Converted<json::Value> convert_problem(std::string text) {
  return tl::unexpected(YamlProblem{Stage::Convert, std::move(text)});
}

// A complete node: its value, how many collection levels and values it holds,
// and, for a scalar, its text as written (for key errors).
struct Node {
  json::Value value;
  std::size_t height = 0;  // 0 for a scalar
  std::size_t values = 1;
  std::optional<std::string> scalar;
};

// A sequence or mapping whose end has not been read yet.
struct Frame {
  json::Value container;
  std::string anchor;
  // Height and values both start at 1 for the collection itself, and keys count as values: `{a:
  // [1]}` ends with height 2 and 4 values.
  std::size_t height = 1;
  std::size_t values = 1;
  std::optional<std::string> key;  // a mapping's key waiting for its value
};

// libyaml counts lines and columns from zero; the message counts from one.
std::string at_mark(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// libyaml's description of why the parse stopped.
std::string parser_error(const yaml_parser_t& parser) {
  std::string text = parser.problem ? parser.problem : "invalid YAML";
  // A reader error concerns the raw input bytes, so it is located by byte offset and not by line
  // and column.
  if (parser.error == YAML_READER_ERROR) return text + " at byte " + std::to_string(parser.problem_offset);
  text += at_mark(parser.problem_mark);
  if (parser.context) text += std::string(" (") + parser.context + at_mark(parser.context_mark) + ")";
  return text;
}

// The explicit length keeps NUL characters inside a scalar, and a null pointer gives an empty
// string.
std::string text_of(const unsigned char* bytes, std::size_t length) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
}

// A scalar's value: quoted and block scalars and explicit !!str or ! tags are
// texts; plain scalars (and other tags) are typed by the core schema.
json::Value type_scalar(const yaml_event_t& event) {
  const auto& scalar = event.data.scalar;
  std::string text = text_of(scalar.value, scalar.length);
  if (scalar.tag) {
    const std::string_view tag = reinterpret_cast<const char*>(scalar.tag);
    // `!!str 12` is therefore the text "12", although the same scalar without the tag would be a
    // number.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
    // With another tag the quoting style no longer matters: `!!int "5"` is typed like a plain 5.
    return type_plain(text);
  }
  if (scalar.style != YAML_PLAIN_SCALAR_STYLE) return text;
  return type_plain(text);
}

Converted<std::string> key_text(const Node& key) {
  if (!key.scalar) return tl::unexpected(YamlProblem{Stage::Convert, "key must be a string, found a mapping or sequence"});
  if (key.value.is_null()) return tl::unexpected(YamlProblem{Stage::Convert, "key must be a string, found null"});
  if (key.value.is_string()) return key.value.get<std::string>();
  // Such keys take the JSON spelling of their value, not the written one: `0x10` becomes "16" and
  // `True` becomes "true".
  if (key.value.is_boolean() || key.value.is_number_integer()) return key.value.dump();
  return tl::unexpected(YamlProblem{Stage::Convert, "key must be a string, found `" + *key.scalar + "`"});
}

// Owns the libyaml parser. It cannot be copied because both copies would free the same buffers,
// and deletion happens only after a successful initialisation.
class Parser {
 public:
  Parser() { m_ready = yaml_parser_initialize(&m_parser) != 0; }
  ~Parser() {
    if (m_ready) yaml_parser_delete(&m_parser);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  bool ready() const { return m_ready; }
  yaml_parser_t* get() { return &m_parser; }

 private:
  yaml_parser_t m_parser{};
  bool m_ready = false;
};

// Owns one libyaml event at a time. Each call of next frees the previous event, so pointers into
// it, such as anchors and scalar text, must be copied before the next call.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (m_filled) yaml_event_delete(&m_event);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // Reads the next event; false on a parse error.
  bool next(yaml_parser_t* parser) {
    if (m_filled) yaml_event_delete(&m_event);
    // After a failed parse m_filled is false, which keeps the destructor from deleting an event
    // that was not produced.
    m_filled = yaml_parser_parse(parser, &m_event) != 0;
    return m_filled;
  }
  const yaml_event_t& operator*() const { return m_event; }
  const yaml_event_t* operator->() const { return &m_event; }

 private:
  yaml_event_t m_event{};
  bool m_filled = false;
};

// Builds the JSON value of the one document in `text` from libyaml's events.
Converted<json::Value> build(std::string_view text) {
  Parser parser;
  if (!parser.ready()) return parse_problem("cannot start the YAML parser");
  // libyaml keeps a pointer to the text instead of copying it, so `text` must stay alive until the
  // parser is done.
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Naming the encoding stops libyaml from detecting it from the first bytes.
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);

  std::vector<Frame> stack;
  // Holds full copies of finished nodes. A reused anchor name replaces the earlier node, so an
  // alias refers to the latest definition before it.
  std::map<std::string, Node, std::less<>> anchors;
  std::optional<json::Value> root;
  std::size_t documents = 0;
  std::size_t alias_values = 0;

  // Places a complete node in its parent (or as the document's value).
  auto deliver = [&](Node node) -> Converted<bool> {
    // An alias adds levels without any start event, so its stored height is added to the
    // collections now open: height 5 inside 60 open ones makes 65 and is refused.
    if (stack.size() + node.height > kMaxYamlDepth)
      return tl::unexpected(
          YamlProblem{Stage::Convert, "nested deeper than " + std::to_string(kMaxYamlDepth) + " levels"});
    if (stack.empty()) {
      root = std::move(node.value);
      return true;
    }
    Frame& top = stack.back();
    // Growing the parent here as each child arrives makes its totals complete when its own end
    // event is read.
    top.height = std::max(top.height, node.height + 1);
    top.values += node.values;
    if (top.container.is_array()) {
      top.container.push_back(std::move(node.value));
      return true;
    }
    // A mapping receives its keys and values alternately. With no key waiting, this node is the
    // key; otherwise it is the value for the waiting one.
    if (!top.key) {
      auto key = key_text(node);
      if (!key) return tl::unexpected(std::move(key).error());
      // Compared after conversion to text, so `1` and `"1"` in the same mapping count as the same
      // key.
      if (top.container.contains(*key))
        return tl::unexpected(YamlProblem{Stage::Parse, "duplicate entry with key \"" + *key + "\""});
      top.key = std::move(*key);
      return true;
    }
    top.container[*top.key] = std::move(node.value);
    // Clearing the key makes the next node a key again; without this it would overwrite the value
    // just stored.
    top.key.reset();
    return true;
  };
  auto remember = [&](const yaml_char_t* anchor, const Node& node) {
    if (anchor) anchors.insert_or_assign(reinterpret_cast<const char*>(anchor), node);
  };

  Event event;
  for (;;) {
    if (!event.next(parser.get())) return parse_problem(parser_error(*parser.get()));
    switch (event->type) {
      case YAML_STREAM_END_EVENT:
        // Empty text, or text with only comments, has no document and is an error, whereas an
        // explicit `null` document gives null.
        if (documents == 0) return parse_problem("no YAML document");
        return std::move(root).value_or(json::Value(nullptr));
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return parse_problem("more than one YAML document");
        break;
      case YAML_SCALAR_EVENT: {
        Node node{type_scalar(*event), 0, 1,
                  text_of(event->data.scalar.value, event->data.scalar.length)};
        // Must come before deliver, which takes the node by move.
        remember(event->data.scalar.anchor, node);
        if (auto placed = deliver(std::move(node)); !placed) return tl::unexpected(std::move(placed).error());
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // deliver sees a collection only when it closes, so the depth is also checked on opening:
        // the 65th nested collection stops here, before it is built.
        if (stack.size() >= kMaxYamlDepth)
          return convert_problem("nested deeper than " + std::to_string(kMaxYamlDepth) + " levels");
        const bool sequence = event->type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* anchor = sequence ? event->data.sequence_start.anchor : event->data.mapping_start.anchor;
        Frame frame;
        frame.container = sequence ? json::Value::array() : json::Value::object();
        // The anchor waits in the frame and enters the table only at the end event, when the value
        // is complete.
        if (anchor) frame.anchor = reinterpret_cast<const char*>(anchor);
        stack.push_back(std::move(frame));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame frame = std::move(stack.back());
        // The frame must leave the stack before deliver runs, so that the top of the stack is the
        // parent.
        stack.pop_back();
        Node node{std::move(frame.container), frame.height, frame.values, std::nullopt};
        if (!frame.anchor.empty()) anchors.insert_or_assign(frame.anchor, node);
        if (auto placed = deliver(std::move(node)); !placed) return tl::unexpected(std::move(placed).error());
        break;
      }
      case YAML_ALIAS_EVENT: {
        const std::string name = reinterpret_cast<const char*>(event->data.alias.anchor);
        // Open frames are checked before the table, because the table may hold an earlier finished
        // node of the same name, which would otherwise be used for a self-reference.
        for (const Frame& open : stack)
          if (open.anchor == name) return convert_problem("alias *" + name + " refers to a node that contains it");
        auto found = anchors.find(name);
        if (found == anchors.end()) return parse_problem("unknown anchor `" + name + "`");
        // Added before anything is copied. A list of 10 scalars counts 11, so five aliases to it
        // add 55. The count of a node includes what aliases brought into it, so doubling at each
        // level reaches the limit quickly.
        alias_values += found->second.values;
        if (alias_values > kMaxAliasValues)
          return convert_problem("aliases expand to more than " + std::to_string(kMaxAliasValues) + " values");
        // Passes a copy, leaving the stored node for further aliases.
        if (auto placed = deliver(found->second); !placed) return tl::unexpected(std::move(placed).error());
        break;
      }
      default: break;  // stream start, document end, no event
    }
  }
}

// A byte-order mark at the start (as some editors save) is not part of the
// text: one is dropped; a second one is the text's own.
std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

Result<json::Value> parse_overlay(std::string_view text) { return json::parse_strict(without_byte_order_mark(text)); }

// settings.local.json when it reads and parses; nothing otherwise.
std::optional<json::Value> read_overlay_quietly() {
  auto text = paths::read_file(paths::settings_overlay_file());
  if (!text) return std::nullopt;
  auto value = parse_overlay(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Moves an overlay that is not valid JSON out of the way without erasing it:
// "settings.local.json.invalid-{local date-time}", with "-1", "-2" … when that
// name is taken.
Status set_overlay_aside(const fs::path& path, const Error& why) {
  const std::time_t now = std::chrono::system_clock::to_time_t(base::clock()->wall_now());
  std::tm local{};
  // Stays "0" when the local time cannot be determined, so a name can still be formed.
  char stamp[32] = "0";
  if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  for (int n = 0; n < 1000; ++n) {
    fs::path target = path;
    target += std::string(".invalid-") + stamp + (n > 0 ? "-" + std::to_string(n) : std::string());
    // RENAME_NOREPLACE makes the test for an existing target and the rename a single step, so a
    // file set aside earlier is not overwritten.
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {  // a file system without RENAME_NOREPLACE: link, then unlink
      // link also refuses an existing target with EEXIST, so the errno test below serves both
      // ways. The old name is removed only once the new one exists.
      rc = ::link(path.c_str(), target.c_str());
      if (rc == 0) ::unlink(path.c_str());
    }
    if (rc == 0) {
      diag::log("config", path.filename().string() + " inválido (" + why.full() + "); guardado como " +
                              target.filename().string() + ", seguindo com um overlay vazio");
      return {};
    }
    // Only a taken name is worth another suffix; any other error would not be helped by it.
    if (errno != EEXIST) return fail(Error::from_errno(errno));
  }
  return fail(Error::from_errno(EEXIST));
}

void create_data_subfolders() {
  for (const auto& dir : {paths::recordings_dir(), paths::transcripts_dir(), paths::notes_dir()})
    (void)paths::create_dirs(dir);
}

bool exists_without_following_links(const fs::path& path, int& error) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symbolic link counts as existing. `error` is set
  // only when the result is false.
  if (::lstat(path.c_str(), &st) == 0) return true;
  error = errno;
  return false;
}

}  // namespace

std::string_view to_name(TranscriptionLanguage language) {
  return kLanguageNames[static_cast<std::size_t>(language)];
}

Result<TranscriptionLanguage> language_from_value(const json::Value& value) {
  auto index =
      SV_TRY(json::enum_index(value, "TranscriptionLanguage", {kLanguageNames[0], kLanguageNames[1], kLanguageNames[2]}));
  return static_cast<TranscriptionLanguage>(index);
}

void merge_json(json::Value& target, const json::Value& patch) {
  if (target.is_object() && patch.is_object()) {
    // Indexing a missing key creates a null, which the recursive call then replaces with the
    // patch's value. `{"a":{"x":1}}` patched with `{"a":{"y":2}}` gives `{"a":{"x":1,"y":2}}`.
    for (auto it = patch.begin(); it != patch.end(); ++it) merge_json(target[it.key()], it.value());
    return;
  }
  target = patch;
}

Result<json::Value> yaml_to_json(std::string_view text) {
  text = without_byte_order_mark(text);
  Converted<json::Value> value = json::Value(nullptr);
  try {
    value = build(text);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("converter yaml→json"));
  }
  if (!value) {
    return fail(Error(value.error().text)
                    .context(value.error().stage == Stage::Parse ? "parsear config.yaml" : "converter yaml→json"));
  }
  return std::move(*value);
}

std::optional<json::Value> Config::get(std::string_view section, std::string_view key) const {
  std::shared_lock lock(m_lock);
  if (!m_root.is_object()) return std::nullopt;
  auto s = m_root.find(section);
  if (s == m_root.end() || !s->is_object()) return std::nullopt;
  auto k = s->find(key);
  if (k == s->end()) return std::nullopt;
  // Copied while the lock is held, so the caller keeps nothing that points into m_root.
  return *k;
}

json::Value Config::snapshot() const {
  std::shared_lock lock(m_lock);
  return m_root;
}

Status Config::persist_overlay(const json::Value& patch) {
  // Held over the whole read, merge and write. Otherwise two calls could start from the same file
  // content and the later write would lose the earlier patch.
  std::lock_guard serial(m_persist);
  const fs::path path = paths::settings_overlay_file();
  auto text = paths::read_file_if_exists(path);
  // Going on after a failed read would replace the stored settings with the patch alone.
  if (!text) return fail(std::move(text).error().context("ler " + path.string()).context("persistir overlay"));
  json::Value overlay = json::Value::object();
  if (*text) {
    auto parsed = parse_overlay(**text);
    if (parsed) {
      overlay = std::move(*parsed);
    } else {
      // The call must stop when this fails, because the write below would replace the broken file
      // and erase its content. On success `overlay` is still the empty object.
      if (auto aside = set_overlay_aside(path, parsed.error()); !aside)
        return fail(std::move(aside).error().context("guardar " + path.string() + " inválido").context("persistir overlay"));
    }
  }
  merge_json(overlay, patch);
  SV_CHECK_CTX(paths::write_atomic(path, json::pretty(overlay)), "persistir overlay");
  std::unique_lock lock(m_lock);
  // Only the patch is merged, not the overlay just read: a hand edit made to the file while the
  // program runs is kept on disk but reaches the live value at the next load.
  merge_json(m_root, patch);
  return {};
}

TranscriptionLanguage Config::transcription_language() const {
  auto value = get("transcription", "language");
  if (!value) return TranscriptionLanguage::Auto;
  return language_from_value(*value).value_or(TranscriptionLanguage::Auto);
}

Result<std::shared_ptr<Config>> load() {
  // A data folder made with wider bits, or renamed from the legacy name, is
  // made private before anything is read from it.
  paths::make_data_dirs_private();
  const fs::path file = paths::config_file();
  int stat_error = 0;
  // The template is written only when the name truly does not exist. Another lstat error, such as
  // a denied permission, goes on to the read below, which reports it.
  if (!exists_without_following_links(file, stat_error) && stat_error == ENOENT) {
    SV_CHECK_CTX(paths::write_atomic(file, kDefaultTemplate), "não consegui criar " + file.string());
  }
  auto text = paths::read_file(file);
  if (!text) return fail(std::move(text).error().context("config.yaml não encontrado em " + file.string()));
  if (!unicode::is_valid_utf8(*text))
    return fail(Error("o texto não é UTF-8 válido").context("config.yaml não encontrado em " + file.string()));
  json::Value root = SV_TRY(yaml_to_json(*text));
  // Merged after the YAML so that the overlay's keys win. If the YAML is not a mapping, for
  // example an explicit null, the overlay replaces it whole.
  if (auto overlay = read_overlay_quietly()) merge_json(root, *overlay);
  create_data_subfolders();
  return std::make_shared<Config>(std::move(root));
}

std::shared_ptr<Config> load_at_start() {
  auto first = load();
  if (first) return std::move(*first);
  diag::log("sorvalen", "config inicial vazio (" + first.error().message() + "); usando defaults");
  // Reads everything again, so a failure that has passed in the meantime still yields the user's
  // settings. A second failure is not logged.
  auto second = load();
  if (second) return std::move(*second);
  // A broken config.yaml must not sign the user out: the overlay still applies.
  json::Value root = json::Value::object();
  // Without a readable overlay the root stays an empty object, every get returns nothing and the
  // readers use their own defaults.
  if (auto overlay = read_overlay_quietly()) merge_json(root, *overlay);
  create_data_subfolders();
  return std::make_shared<Config>(std::move(root));
}

}  // namespace sorvalen::config
