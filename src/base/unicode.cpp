/*
 * Steps through UTF-8 bytes with ICU's macros, one code point at a time, to check, repair, count
 * and trim text; only the two case mappings go through a UTF-16 string and back. The decoding
 * macros give a negative code point for an ill-formed sequence and still move past it, so the
 * loops end on any input. trim returns a view into the caller's bytes, which must outlive it.
 */
#include "base/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace sorvalen::unicode {
namespace {

const uint8_t* bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// An ill-formed sequence arrives as a negative value and is no space, so trim stops at broken
// bytes and keeps them.
bool is_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const uint8_t* s = bytes(text);
  const std::ptrdiff_t length = static_cast<std::ptrdiff_t>(text.size());
  std::ptrdiff_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  const uint8_t* s = bytes(text);
  const std::ptrdiff_t length = static_cast<std::ptrdiff_t>(text.size());
  std::string out;
  // U+FFFD takes 3 bytes where a stray byte took 1, so text with many errors outgrows this reserve
  // and the string reallocates.
  out.reserve(text.size() + 8);
  std::ptrdiff_t i = 0;
  while (i < length) {
    const std::ptrdiff_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::size_t code_point_count(std::string_view text) {
  const uint8_t* s = bytes(text);
  const std::ptrdiff_t length = static_cast<std::ptrdiff_t>(text.size());
  std::size_t count = 0;
  // The macro itself advances i past a whole sequence: "aé" is 3 bytes and gives 2.
  for (std::ptrdiff_t i = 0; i < length; ++count) U8_FWD_1(s, i, length);
  return count;
}

std::string_view trim(std::string_view text) {
  const uint8_t* s = bytes(text);
  const std::ptrdiff_t length = static_cast<std::ptrdiff_t>(text.size());
  std::ptrdiff_t start = 0;
  while (start < length) {
    std::ptrdiff_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!is_space(c)) break;
    start = next;
  }
  // Backwards through the rest; ICU's backward step takes 32-bit offsets, so
  // it walks the last (at most 2 GiB) bytes, far more than any run of spaces.
  std::string_view rest = text.substr(static_cast<std::size_t>(start));
  const std::size_t window = std::min<std::size_t>(rest.size(), INT32_MAX);
  const uint8_t* tail = bytes(rest) + (rest.size() - window);
  int32_t end = static_cast<int32_t>(window);
  while (end > 0) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(tail, 0, prev, c);
    if (!is_space(c)) break;
    end = prev;
  }
  // For " a " the forward loop leaves "a " as rest, so window is 2, end drops to 1 and the length
  // is 2 - 2 + 1 = 1. Text of spaces alone leaves rest empty.
  return rest.substr(0, rest.size() - window + static_cast<std::size_t>(end));
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  // The locale is named because ICU would otherwise use the process's default one, and a Turkish
  // default lower-cases "I" to "ı".
  u.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  u.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace sorvalen::unicode
