// The argument reader of the commands: one JSON object from the page, read by
// key. A missing, null or badly typed argument, or a repeated key in it, gives
// "invalid args `{key}` for command `{name}`: {reader's message}". Text that
// does not read (bad syntax, nesting deeper than json::kMaxDepth) fails every
// argument the command reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace sorvalen::commands {

class Args {
 public:
  // Reads the page's argument text (an object; anything else counts as {}).
  static Args parse(std::string_view command, std::string_view text);

  // Required arguments: absent or null is a type error ("invalid type: null, expected a string").
  [[nodiscard]] Result<std::string> string(std::string_view key) const;
  [[nodiscard]] Result<bool> boolean(std::string_view key) const;
  // Absent or null give nothing.
  [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  // Any value through a decoder of base/json.h (e.g. an enumeration or a list).
  template <class Decode>
  auto decode(std::string_view key, Decode decode_value) const
      -> Result<typename std::invoke_result_t<Decode, const json::Value&>::value_type> {
    auto v = value(key);
    if (!v) return fail(std::move(v).error());
    auto got = decode_value(**v);
    if (!got) return fail(wrap(key, got.error().full()));
    return std::move(*got);
  }

  // "invalid args `{key}` for command `{command}`: {message}".
  Error wrap(std::string_view key, std::string_view message) const;

 private:
  // The key's value (null when absent), or the repeated-key error.
  Result<const json::Value*> value(std::string_view key) const;

  std::string m_command;
  json::Value m_object = json::Value::object();
  std::optional<std::string> m_syntax_error;
  std::map<std::string, std::string, std::less<>> m_duplicates;  // top-level key -> repeated key inside it
};

}  // namespace sorvalen::commands
