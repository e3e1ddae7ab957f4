/*
 * Turns JSON text into a value tree under stricter rules than the library's own tree parser,
 * writes trees back as text, and decodes single values into C++ types. parse_strict drives the
 * library's event parser with StrictBuilder, whose handlers return false to stop the parse and
 * keep the reason for parse_strict to return as an error. The decoders and Fields then work on the
 * finished tree. Fields holds a pointer to its value, so that value has to stay alive and in place
 * while fields are read.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

namespace sorvalen::json {
namespace {

// Builds the value from SAX events, refusing what nlohmann's own DOM parser
// lets through (repeated keys, runaway nesting).
class StrictBuilder : public EventTypes {
 public:
  StrictBuilder(DuplicateKeys duplicates, std::size_t max_values)
      : m_duplicates(duplicates), m_values_left(max_values) {}

  bool null() { return put(Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Value(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Value(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Value(v)) != nullptr; }
  // The parser lets a handler take its string buffer, so the text is moved into the tree rather
  // than copied.
  bool string(string_t& v) { return put(Value(std::move(v))) != nullptr; }
  bool binary(binary_t&) {
    m_error = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Value& obj = *m_stack.back();
    auto it = obj.find(k);
    // With KeepLast the existing member is reset to null, which frees the earlier value before the
    // later one is built, and its slot is reused. For {"a":1,"a":2} the second key finds a, put
    // writes 2 there, and the object keeps one member.
    if (it != obj.end()) {
      if (m_duplicates == DuplicateKeys::Refuse) {
        m_error = "duplicate field `" + k + "`";
        return false;
      }
      *it = nullptr;
      m_slot = &*it;
      return true;
    }
    // Inserts a null member for put to overwrite; nothing else enters this object before its value
    // arrives.
    m_slot = &obj[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    m_error = ex.what();
    // "[json.exception.parse_error.101] parse error at …": keep the readable part.
    if (!m_error.empty() && m_error.front() == '[') {
      auto close_at = m_error.find("] ");
      if (close_at != std::string::npos) m_error.erase(0, close_at + 2);
    }
    return false;
  }

  Value take() { return std::move(m_root); }
  const std::string& error() const { return m_error; }

 private:
  // Stores a value and returns its address in the tree, which open needs for the stack, or null
  // once the budget is spent. Containers count like scalars: with a limit of 2, [1,2] spends one
  // on the array and one on the 1, and is refused at the 2.
  Value* put(Value&& v) {
    if (m_values_left == 0) {
      m_error = "too many values";
      return nullptr;
    }
    --m_values_left;
    if (m_stack.empty()) {
      m_root = std::move(v);
      return &m_root;
    }
    Value& top = *m_stack.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *m_slot = std::move(v);
    return m_slot;
  }
  bool open(Value&& container) {
    // Tested before the container is stored. The outermost one sees an empty stack, so 128 nested
    // levels pass and the 129th is refused.
    if (m_stack.size() >= kMaxDepth) {
      m_error = "recursion limit exceeded";
      return false;
    }
    Value* v = put(std::move(container));
    if (!v) return false;
    m_stack.push_back(v);
    return true;
  }
  bool close() {
    m_stack.pop_back();
    return true;
  }

  DuplicateKeys m_duplicates;
  std::size_t m_values_left;
  Value m_root;
  // Containers still open, outermost first, as pointers into m_root. They stay valid because a
  // parent array can grow only after its open child has been closed and popped.
  std::vector<Value*> m_stack;
  // Where the next value of the current object goes: set by key, used by put. A nested object
  // overwrites it, but the outer object's next value is preceded by another key event that sets it
  // again.
  Value* m_slot = nullptr;
  std::string m_error;
};

template <class J>
std::string dump(const J& value, int indent) {
  // Our strings are UTF-8 from validated input; a stray invalid byte becomes
  // U+FFFD rather than an exception.
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string number_text(const Value& v) { return v.dump(); }

}  // namespace

bool starts_with_byte_order_mark(std::string_view text) {
  // Plain char may be signed, in which case byte 0xEF reads as -17 and would not equal 0xEF
  // without the cast.
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

Result<Value> parse_strict(std::string_view text, DuplicateKeys duplicates, std::size_t max_values) {
  // The library skips a leading byte-order mark silently, so it has to be refused before the
  // parse.
  if (starts_with_byte_order_mark(text)) return fail("unexpected byte-order mark at the start of the JSON text");
  StrictBuilder builder(duplicates, max_values);
  bool ok = false;
  try {
    // Returns false both for a syntax error and when a handler stops the parse; the builder's
    // error tells them apart.
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

std::string pretty(const Value& value) { return dump(value, 2); }
std::string pretty(const Ordered& value) { return dump(value, 2); }
// A negative indent makes the library write everything on one line.
std::string compact(const Value& value) { return dump(value, -1); }
std::string compact(const Ordered& value) { return dump(value, -1); }

Value to_generic(const Ordered& value) { return Value(value); }

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer `" + number_text(v) + "`";
    case Value::value_t::number_float: return "floating point `" + number_text(v) + "`";
    // dump supplies the quotes and escapes, and the replace handler keeps invalid UTF-8 from
    // throwing while an error text is being built.
    case Value::value_t::string: return "string " + v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Value& value, std::string_view expected) {
  return Error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Result<std::string> as_string(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<double> as_f64(const Value& v) {
  // Integers are accepted too, but above 2^53 they may round: 9007199254740993 becomes
  // 9007199254740992.
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<bool> as_bool(const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::int64_t> as_i64(const Value& v) {
  // is_number_integer is also true for unsigned values, so these are range-checked first:
  // 9223372036854775807 passes and 9223372036854775808 is refused instead of wrapping to a
  // negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("invalid value: integer `" + number_text(v) + "`, expected i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(invalid_type(v, "i64"));
}

Result<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, so a signed one here is negative or was
  // built in code from a signed type. An integer too large for 64 bits is parsed as floating point
  // and ends in the type error below.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return fail("invalid value: integer `" + number_text(v) + "`, expected u64");
    return static_cast<std::uint64_t>(i);
  }
  return fail(invalid_type(v, "u64"));
}

Result<std::size_t> enum_index(const Value& v, std::string_view type_name,
                               std::initializer_list<std::string_view> names) {
  std::string name;
  // Both forms reduce to a name before the lookup. {"b": null} is read as b, while {"b": 1} or an
  // object with two keys is a type error, not an unknown variant.
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return fail(invalid_type(v, "enum " + std::string(type_name)));
  }
  std::size_t i = 0;
  for (auto n : names) {
    // The result is a position, so reordering the caller's names changes what the index means;
    // with names a and b, the string "b" gives 1.
    if (n == name) return i;
    ++i;
  }
  std::string msg = "unknown variant `" + name + "`, expected one of ";
  bool first = true;
  for (auto n : names) {
    if (!first) msg += ", ";
    first = false;
    msg += "`";
    msg += n;
    msg += "`";
  }
  return fail(std::move(msg));
}

Result<Fields> Fields::open(const Value& value, std::string_view type_name,
                            std::vector<std::string_view> field_order) {
  // Only a longer array is refused here. With three fields, two elements pass, and the absent
  // third is left for the field's own reader to judge.
  if (value.is_array() && value.size() > field_order.size()) {
    return fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                std::string(type_name) + " with " + std::to_string(field_order.size()) + " elements");
  }
  if (!value.is_object() && !value.is_array())
    return fail(invalid_type(value, "struct " + std::string(type_name)));
  return Fields(value, std::string(type_name), std::move(field_order));
}

// A field that is present but null gives a pointer to that null, not nullptr, which is how
// optional and defaulted can treat the two cases differently.
const Value* Fields::find(std::string_view name) const {
  if (m_value->is_object()) {
    auto it = m_value->find(name);
    return it == m_value->end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < m_order.size(); ++i) {
    // A known field past the end of a short array counts as missing.
    if (m_order[i] == name) return i < m_value->size() ? &(*m_value)[i] : nullptr;
  }
  return nullptr;
}

Error Fields::missing(std::string_view name) const {
  if (m_value->is_array()) {
    return Error("invalid length " + std::to_string(m_value->size()) + ", expected struct " + m_type +
                 " with " + std::to_string(m_order.size()) + " elements");
  }
  return Error("missing field `" + std::string(name) + "`");
}

// Prefixes stack up when a decoder reads a nested record: an inner field error keeps its own
// prefix behind the outer field's.
std::string Fields::field_prefix(std::string_view name) {
  return "field `" + std::string(name) + "`: ";
}

}  // namespace sorvalen::json
