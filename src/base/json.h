// JSON reading and writing shared by every stored file and every reply.
//
// Reading is strict: `parse_strict` refuses a repeated key ("duplicate field
// `{}`"), a leading byte-order mark, invalid UTF-8, anything after the value
// and nesting deeper than 128. Typed records are then read field by field
// with `Fields` (required / optional / defaulted fields; unknown keys ignored;
// the array form that lists the field values in field order), and
// enumerations with `enum_index` (a name string, or the one-key object form
// {"name": null}).
//
// Writing has two key orders:
//   - `Value` (nlohmann::json) holds object keys in ascending byte order: the
//     order of every generic value (the settings overlay, packages, a
//     record's value form, sync items);
//   - `Ordered` (nlohmann::ordered_json) keeps insertion order: the writers of
//     records, segment lists, participants, folders and the sync state build
//     one with the keys in field order.
// `pretty` gives the file form (two-space indentation, no final line feed),
// `compact` the reply form (no spaces, no line breaks). Floats come out in the
// shortest form that reads back to the same value, with ".0" after a whole
// number; a non-finite float comes out as null (a writer that must not write
// null for a required number checks `is_finite` first and refuses). Text
// outside ASCII is written as UTF-8, not escaped.
//
// Every function here is thread-safe and never throws.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace sorvalen::json {

// The deepest nesting of arrays and objects that a reader accepts (the
// outermost value counts as one level); deeper text is "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

using Value = nlohmann::json;            // keys in ascending byte order
using Ordered = nlohmann::ordered_json;  // keys in insertion (field) order

// What to do with a key that appears twice in one object.
enum class DuplicateKeys {
  Refuse,    // error "duplicate field `{}`" (every stored file and every record)
  KeepLast,  // the later value replaces the earlier one
};

// No cap on the number of values.
inline constexpr std::size_t kAnyNumberOfValues = static_cast<std::size_t>(-1);

// Parses exactly one JSON text. Errors: the library's syntax error (with line
// and column), "duplicate field `{}`", "unexpected byte-order mark at the
// start of the JSON text", "recursion limit exceeded", "too many values" (more
// than `max_values` values, every array, object, key's value and element
// counted: a bound on memory where the size of the text alone is not, since
// "[{},{},…]" costs far more in memory than in bytes).
[[nodiscard]] Result<Value> parse_strict(std::string_view text,
                                         DuplicateKeys duplicates = DuplicateKeys::Refuse,
                                         std::size_t max_values = kAnyNumberOfValues);

// Whether the text starts with a UTF-8 byte-order mark (refused by the readers).
bool starts_with_byte_order_mark(std::string_view text);

// The types the parser's events carry, for readers that take the events
// straight into their own structures instead of building a tree.
struct EventTypes {
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;
};

// Feeds the events of exactly one JSON text to `reader` (a SAX handler), with
// the strict reader's rules on the text itself (no byte-order mark); false
// when the text does not read or the reader stops.
template <class Reader>
bool read_events(std::string_view text, Reader& reader) {
  if (starts_with_byte_order_mark(text)) return false;
  try {
    return Value::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return false;
  }
}

// File form: two-space indentation, no line feed after the last bracket.
std::string pretty(const Value& value);
std::string pretty(const Ordered& value);
// Reply form: no spaces, no line breaks.
std::string compact(const Value& value);
std::string compact(const Ordered& value);

// A field-ordered value as a generic one (keys re-sorted in byte order).
Value to_generic(const Ordered& value);

// A short description of a value's kind for error texts, e.g. "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const Value& value);
// "invalid type: {describe(value)}, expected {expected}".
Error invalid_type(const Value& value, std::string_view expected);

// ---- decoders: one JSON value to one C++ value ----------------------------
// Each returns the value or "invalid type: …, expected …". Null is never
// accepted here; `Fields::optional` handles null before calling a decoder.

[[nodiscard]] Result<std::string> as_string(const Value& v);
// Any JSON number (integer or with a fraction).
[[nodiscard]] Result<double> as_f64(const Value& v);
[[nodiscard]] Result<bool> as_bool(const Value& v);
// An integer written without a fraction, within the type's range.
[[nodiscard]] Result<std::int64_t> as_i64(const Value& v);
[[nodiscard]] Result<std::uint64_t> as_u64(const Value& v);
// The value itself (for fields that hold any JSON).
[[nodiscard]] inline Result<Value> as_any(const Value& v) { return v; }

// Decodes an enumeration: `v` is one of `names` as a string, or an object
// whose only key is one of `names` and whose value is null. Returns the
// name's index in `names`. Errors: "unknown variant `{}`, expected one of
// `a`, `b`, …" and "invalid type: …, expected enum {type_name}".
[[nodiscard]] Result<std::size_t> enum_index(const Value& v, std::string_view type_name,
                                             std::initializer_list<std::string_view> names);

// ---- records ---------------------------------------------------------------

// Reads the fields of one record from a JSON value:
//   - an object: each field by its key; keys that are not fields are ignored;
//   - an array: the field values in field order (shorter arrays leave the
//     trailing non-required fields at their defaults; longer ones are refused).
//
//   auto f = SV_TRY(json::Fields::open(value, "SessionRecord", {"id", "title", …}));
//   rec.id = SV_TRY(f.required("id", json::as_string));
//   rec.ended_at = SV_TRY(f.optional("ended_at", json::as_f64));
//   rec.duration_seconds = SV_TRY(f.defaulted("duration_seconds", json::as_f64, 0.0));
//
// Errors name the field: "missing field `id`", "field `started_at`: invalid
// type: null, expected f64", "invalid length 3, expected struct SessionRecord
// with 11 elements". `value` and the field names (keep them string literals)
// must outlive the reader.
class Fields {
 public:
  [[nodiscard]] static Result<Fields> open(const Value& value, std::string_view type_name,
                                           std::vector<std::string_view> field_order);

  // Must be present and not null.
  template <class Decode>
  auto required(std::string_view name, Decode decode) const
      -> Result<typename std::invoke_result_t<Decode, const Value&>::value_type> {
    const Value* v = find(name);
    if (!v) return fail(missing(name));
    return wrap(name, decode(*v));
  }

  // Missing or null gives nullopt.
  template <class Decode>
  auto optional(std::string_view name, Decode decode) const
      -> Result<std::optional<typename std::invoke_result_t<Decode, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<Decode, const Value&>::value_type;
    const Value* v = find(name);
    if (!v || v->is_null()) return std::optional<T>{};
    auto got = wrap(name, decode(*v));
    if (!got) return fail(std::move(got).error());
    return std::optional<T>(std::move(*got));
  }

  // Missing gives `fallback`; null is a type error like any other wrong type.
  template <class Decode, class T>
  auto defaulted(std::string_view name, Decode decode, T fallback) const
      -> Result<typename std::invoke_result_t<Decode, const Value&>::value_type> {
    const Value* v = find(name);
    if (!v) return fallback;
    return wrap(name, decode(*v));
  }

  // The raw value of a field, or nullptr when missing.
  const Value* find(std::string_view name) const;

 private:
  Fields(const Value& value, std::string type_name, std::vector<std::string_view> order)
      : m_value(&value), m_type(std::move(type_name)), m_order(std::move(order)) {}
  Error missing(std::string_view name) const;
  template <class T>
  static Result<T> wrap(std::string_view name, Result<T> got) {
    if (got) return got;
    return fail(Error(field_prefix(name) + got.error().full()));
  }
  static std::string field_prefix(std::string_view name);

  const Value* m_value;
  std::string m_type;
  std::vector<std::string_view> m_order;
};

}  // namespace sorvalen::json
