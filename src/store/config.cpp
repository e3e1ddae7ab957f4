#include "store/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

#include <yaml-cpp/yaml.h>

#include "base/diag.h"
#include "base/paths.h"
#include "base/unicode.h"

namespace sorvalen::config {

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

constexpr std::string_view kLanguageNames[] = {"auto", "pt", "en"};

// ---- YAML 1.2 core schema --------------------------------------------------

// Which step of the load a YAML problem belongs to.
enum class Stage { Parse, Convert };
struct YamlProblem {
  Stage stage;
  std::string text;
};
template <class T>
using Converted = tl::expected<T, YamlProblem>;

bool matches(const std::string& text, const std::regex& pattern) { return std::regex_match(text, pattern); }

json::Value float_value(std::string_view digits) {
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
  static const std::regex decimal("[-+]?[0-9]+");
  static const std::regex octal("0o[0-7]+");
  static const std::regex hexadecimal("0x[0-9a-fA-F]+");
  static const std::regex fraction("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  static const std::regex infinity("[-+]?(\\.inf|\\.Inf|\\.INF)");
  static const std::regex not_a_number("\\.nan|\\.NaN|\\.NAN");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (matches(s, decimal)) {
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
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
  if (matches(s, octal) || matches(s, hexadecimal)) {
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data() + 2, s.data() + s.size(), v, s[1] == 'o' ? 8 : 16);
    if (r.ec == std::errc()) return v;
    return s;
  }
  if (matches(s, fraction)) return float_value(s);
  // .inf / .nan have no JSON number: they read as null, like every non-finite float.
  if (matches(s, infinity) || matches(s, not_a_number)) return nullptr;
  return s;
}

json::Value type_scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // "!" marks a quoted or block scalar; an explicit !!str keeps the text too.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
  return type_plain(node.Scalar());
}

Converted<std::string> key_text(const YAML::Node& key) {
  if (key.IsNull()) return tl::unexpected(YamlProblem{Stage::Convert, "key must be a string, found null"});
  if (!key.IsScalar())
    return tl::unexpected(YamlProblem{Stage::Convert, "key must be a string, found a mapping or sequence"});
  json::Value typed = type_scalar(key);
  if (typed.is_string()) return typed.get<std::string>();
  if (typed.is_boolean() || typed.is_number_integer()) return typed.dump();
  return tl::unexpected(YamlProblem{Stage::Convert, "key must be a string, found `" + key.Scalar() + "`"});
}

Converted<json::Value> to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return json::Value(nullptr);
    case YAML::NodeType::Scalar: return type_scalar(node);
    case YAML::NodeType::Sequence: {
      json::Value arr = json::Value::array();
      for (const auto& item : node) {
        auto v = to_json(item);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      json::Value obj = json::Value::object();
      for (const auto& pair : node) {
        auto k = key_text(pair.first);
        if (!k) return tl::unexpected(std::move(k).error());
        if (obj.contains(*k))
          return tl::unexpected(YamlProblem{Stage::Parse, "duplicate entry with key \"" + *k + "\""});
        auto v = to_json(pair.second);
        if (!v) return v;
        obj[*k] = std::move(*v);
      }
      return obj;
    }
  }
  return json::Value(nullptr);
}

// settings.local.json when it reads and parses; nothing otherwise.
std::optional<json::Value> read_overlay_quietly() {
  auto text = paths::read_file(paths::settings_overlay_file());
  if (!text) return std::nullopt;
  auto value = json::parse_strict(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

void create_data_subfolders() {
  for (const auto& dir : {paths::recordings_dir(), paths::transcripts_dir(), paths::notes_dir()})
    (void)paths::create_dirs(dir);
}

bool exists_without_following_links(const fs::path& path, int& error) {
  struct stat st {};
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
    for (auto it = patch.begin(); it != patch.end(); ++it) merge_json(target[it.key()], it.value());
    return;
  }
  target = patch;
}

Result<json::Value> yaml_to_json(std::string_view text) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("parsear config.yaml"));
  }
  if (documents.empty()) return fail(Error("no YAML document").context("parsear config.yaml"));
  if (documents.size() > 1)
    return fail(Error("more than one YAML document").context("parsear config.yaml"));
  Converted<json::Value> value = json::Value(nullptr);
  try {
    value = to_json(documents.front());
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
  return *k;
}

json::Value Config::snapshot() const {
  std::shared_lock lock(m_lock);
  return m_root;
}

Status Config::persist_overlay(const json::Value& patch) {
  std::lock_guard serial(m_persist);
  const fs::path path = paths::settings_overlay_file();
  auto text = paths::read_file_if_exists(path);
  if (!text) return fail(std::move(text).error().context("ler " + path.string()).context("persistir overlay"));
  json::Value overlay = json::Value::object();
  if (*text) {
    auto parsed = json::parse_strict(**text);
    if (!parsed)
      return fail(std::move(parsed).error().context(path.string() + " inválido").context("persistir overlay"));
    overlay = std::move(*parsed);
  }
  merge_json(overlay, patch);
  SV_CHECK_CTX(paths::write_atomic(path, json::pretty(overlay)), "persistir overlay");
  std::unique_lock lock(m_lock);
  merge_json(m_root, patch);
  return {};
}

TranscriptionLanguage Config::transcription_language() const {
  auto value = get("transcription", "language");
  if (!value) return TranscriptionLanguage::Auto;
  return language_from_value(*value).value_or(TranscriptionLanguage::Auto);
}

Result<std::shared_ptr<Config>> load() {
  const fs::path file = paths::config_file();
  int stat_error = 0;
  if (!exists_without_following_links(file, stat_error) && stat_error == ENOENT) {
    SV_CHECK_CTX(paths::write_atomic(file, kDefaultTemplate), "não consegui criar " + file.string());
  }
  auto text = paths::read_file(file);
  if (!text) return fail(std::move(text).error().context("config.yaml não encontrado em " + file.string()));
  if (!unicode::is_valid_utf8(*text))
    return fail(Error("o texto não é UTF-8 válido").context("config.yaml não encontrado em " + file.string()));
  json::Value root = SV_TRY(yaml_to_json(*text));
  if (auto overlay = read_overlay_quietly()) merge_json(root, *overlay);
  create_data_subfolders();
  return std::make_shared<Config>(std::move(root));
}

std::shared_ptr<Config> load_at_start() {
  auto first = load();
  if (first) return std::move(*first);
  diag::log("sorvalen", "config inicial vazio (" + first.error().message() + "); usando defaults");
  auto second = load();
  if (second) return std::move(*second);
  // A broken config.yaml must not sign the user out: the overlay still applies.
  json::Value root = json::Value::object();
  if (auto overlay = read_overlay_quietly()) merge_json(root, *overlay);
  create_data_subfolders();
  return std::make_shared<Config>(std::move(root));
}

}  // namespace sorvalen::config
