/*
 * Turns the page's argument text into an object that commands read key by key. Parsing itself
 * reports no failure: a syntax error and the repeated keys are stored, and `value` checks them, in
 * that order, before each lookup. The typed readers build on `value` and put the key and command
 * in front of a message through `wrap`. A command that reads no argument is therefore untouched by
 * malformed text.
 */
#include "app/commands/args.h"

#include <set>
#include <stdexcept>
#include <vector>

namespace sorvalen::commands {
namespace {

// One shared null for absent keys, so `value` hands out a pointer that can be dereferenced without
// a test.
const json::Value& null_value() {
  static const json::Value null;
  return null;
}

}  // namespace

Args Args::parse(std::string_view command, std::string_view text) {
  Args args;
  args.m_command = std::string(command);
  // No text leaves the empty object: optional arguments read as nothing and required ones fail as
  // null.
  if (text.empty()) return args;

  // Every repeated key is remembered under the argument whose value holds it
  // (or the argument itself when the top-level key repeats).
  std::vector<std::set<std::string>> open_objects;
  // The latest key seen in the outermost object. For {"corrections":{"x":"1","x":"2"}} it stays
  // "corrections" while the inner object is read, so the entry becomes corrections -> x and a read
  // of another argument still succeeds.
  std::string current_top;
  auto& duplicates = args.m_duplicates;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, json::Value& parsed) {
    using E = nlohmann::json::parse_event_t;
    // `depth` counts the containers around the one that opens: the same
    // nesting cap as every other reader of outside JSON.
    if ((event == E::object_start || event == E::array_start) && static_cast<std::size_t>(depth) >= json::kMaxDepth) {
      // Thrown rather than returned as false, because false would only drop the value and let the
      // parse go on; the catch below stores the text.
      throw std::length_error("recursion limit exceeded");
    }
    switch (event) {
      case E::object_start: open_objects.emplace_back(); break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key: {
        const std::string key = parsed.get<std::string>();
        if (open_objects.size() == 1) current_top = key;
        // A failed insert means a repeat, which the JSON library would otherwise settle silently
        // by keeping the last value. `emplace` keeps the first repeat noted for each argument.
        if (!open_objects.empty() && !open_objects.back().insert(key).second) {
          duplicates.emplace(current_top, key);
        }
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    json::Value parsed = json::Value::parse(text.begin(), text.end(), callback, true, false);
    if (parsed.is_object()) args.m_object = std::move(parsed);
  } catch (const std::exception& e) {
    args.m_syntax_error = e.what();
  }
  return args;
}

Error Args::wrap(std::string_view key, std::string_view message) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + m_command + "`: " + std::string(message));
}

Result<const json::Value*> Args::value(std::string_view key) const {
  if (m_syntax_error) return fail(wrap(key, *m_syntax_error));
  if (auto dup = m_duplicates.find(key); dup != m_duplicates.end()) {
    return fail(wrap(key, "duplicate field `" + dup->second + "`"));
  }
  auto it = m_object.find(key);
  return it == m_object.end() ? &null_value() : &*it;
}

Result<std::string> Args::string(std::string_view key) const { return decode(key, json::as_string); }

Result<bool> Args::boolean(std::string_view key) const { return decode(key, json::as_bool); }

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  // Cannot go through `decode`: null has to become an empty optional before the string reader
  // would refuse it.
  const json::Value* v = SV_TRY(value(key));
  if (v->is_null()) return std::optional<std::string>{};
  auto s = json::as_string(*v);
  if (!s) return fail(wrap(key, s.error().full()));
  return std::optional<std::string>(std::move(*s));
}

Result<std::optional<std::uint64_t>> Args::optional_u64(std::string_view key) const {
  const json::Value* v = SV_TRY(value(key));
  if (v->is_null()) return std::optional<std::uint64_t>{};
  auto n = json::as_u64(*v);
  if (!n) return fail(wrap(key, n.error().full()));
  return std::optional<std::uint64_t>(*n);
}

}  // namespace sorvalen::commands
