// The configuration: config.yaml (written from a commented template when
// absent) with settings.local.json merged over it, held as one JSON value.
//
// Sections and keys read by the rest of the program (the reader applies its
// own default when a key is absent, null or of another type):
//   transcription.language        "auto" | "pt" | "en"            (auto)
//   audio.capture_system          boolean                          (true)
//   audio.capture_mic             boolean                          (true)
//   audio.input_device            non-empty string                 (automatic)
//   audio.output_device           non-empty string                 (system default)
//   recording.auto_stop_on_call_end boolean                        (true)
//   recording.silence_prompt_minutes any number; <= 0 turns it off (5)
//   mcp.enabled                   boolean                          (true)
//   mcp.port                      integer 0..65535                 (47823)
//   account.token / account.email strings, only in the overlay     (signed out)
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace sorvalen::config {

// The exact bytes written as config.yaml when it is absent (1,100 bytes).
extern const std::string_view kDefaultTemplate;

// The language the service is asked to transcribe; its JSON form is the
// lower-case name.
enum class TranscriptionLanguage { Auto, Pt, En };

std::string_view to_name(TranscriptionLanguage language);
// "auto", "pt" or "en" exactly, or the one-key object form {"en": null}; any
// other value is an error naming the three accepted names.
[[nodiscard]] Result<TranscriptionLanguage> language_from_value(const json::Value& value);

// Merges `patch` into `target` in place: two objects merge key by key
// (recursively; a key missing in `target` is added); anything else replaces
// `target` whole (arrays are replaced, never merged; a null is kept as null).
void merge_json(json::Value& target, const json::Value& patch);

// YAML text to its JSON value: exactly one document; plain scalars typed by
// the YAML 1.2 core schema (null/~/empty, true/false in three spellings,
// decimal/0o/0x integers, floats incl. .inf/.nan — non-finite floats become
// null), quoted and block scalars are strings, yes/no/on/off are strings.
// Errors: "parsear config.yaml" (syntax error, no document, more than one
// document, a key given twice in one mapping, an alias to no anchor) and
// "converter yaml→json" (a key that is a mapping or sequence, or a null or
// float key; an alias inside the node it names; nesting deeper than 64
// levels; aliases that copy more than 100,000 values in all).
// A text that begins with a UTF-8 byte-order mark (as some editors save) is
// read as the same text without it. Parsed with libyaml; never throws. The
// one entry point for YAML text.
[[nodiscard]] Result<json::Value> yaml_to_json(std::string_view text);

// The shared configuration state. Thread-safe: readers proceed together under
// a shared lock; `persist_overlay` calls are serialised among themselves.
class Config {
 public:
  // An empty configuration: every key reads as absent.
  Config() : m_root(json::Value::object()) {}
  explicit Config(json::Value root) : m_root(std::move(root)) {}
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // A copy of root[section][key]; nothing when the root or the section is not
  // an object or the key is absent. A stored null comes back as null.
  std::optional<json::Value> get(std::string_view section, std::string_view key) const;

  // A copy of the whole value.
  json::Value snapshot() const;

  // Merges `patch` (in practice an object of sections) into settings.local.json
  // and then into the live value. The file is written first: the live value
  // changes only when the write succeeded, so readers never see a setting that
  // is not saved. A missing overlay file counts as {}. An overlay that is not
  // valid JSON is moved aside, never erased (renamed to
  // "settings.local.json.invalid-{YYYYmmdd-HHMMSS}[-n]", logged under
  // "[config]"), and the patch goes into an empty one, so a hand-broken file
  // does not block every later setting change and sign-in. An overlay that
  // cannot be read is left as it is and the call fails. Errors:
  // "persistir overlay: …" (read, set aside or write).
  // Blocking file work; callable from any thread; never holds the read-write
  // lock across file I/O.
  [[nodiscard]] Status persist_overlay(const json::Value& patch);

  // transcription.language, or Auto when absent or not decodable. Never fails.
  TranscriptionLanguage transcription_language() const;

 private:
  mutable std::shared_mutex m_lock;  // guards m_root
  json::Value m_root;
  std::mutex m_persist;              // one overlay read-merge-write at a time
};

// Builds the configuration of this start:
//  0. the data folder and its sub-folders get mode 0700 where they exist
//     with other bits (paths::make_data_dirs_private);
//  1. when config.yaml does not exist (checked without following links), the
//     template is written to it — this also creates the data folder; a failure
//     is "não consegui criar {path}";
//  2. config.yaml is read as UTF-8 ("config.yaml não encontrado em {path}") and
//     converted (`yaml_to_json`);
//  3. settings.local.json, when it reads and parses, is merged over it
//     (silently left out otherwise);
//  4. the folders recordings, transcripts and notes are created (failures ignored).
[[nodiscard]] Result<std::shared_ptr<Config>> load();

// What start-up does: `load`; on failure the diagnostic
// "[sorvalen] config inicial vazio ({outermost message}); usando defaults" and
// one more `load`; when that fails too, an empty configuration with the
// overlay still merged over it (so a broken config.yaml does not sign the
// user out). Never fails.
std::shared_ptr<Config> load_at_start();

}  // namespace sorvalen::config
