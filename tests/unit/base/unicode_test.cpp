/*
 * Checks UTF-8 validation, code point counting, trimming and case mapping against literal inputs,
 * malformed bytes included: counting and trimming take them as they are, while lower-casing
 * substitutes U+FFFD.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvalen {
namespace {

TEST(Unicode, Utf8ValidityAndCodePoints) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t code_points;
  };
  // Each malformed byte counts as one code point, so the three-byte surrogate gives 3 and a\xFFz
  // gives 1 + 1 + 1. The explicit length 3 keeps the text after the embedded NUL.
  const Case cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {std::string("a\0b", 3), true, 3},
      {"Reunião ç €𝄞", true, 12},
      {"\xC3", false, 1},              // truncated
      {"\xC0\xAF", false, 2},          // overlong "/"
      {"\xED\xA0\x80", false, 3},      // encoded surrogate
      {"\xF4\x90\x80\x80", false, 4},  // above U+10FFFF
      {"a\xFFz", false, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(unicode::code_point_count(c.text), c.code_points) << c.text;
  }
}

TEST(Unicode, TrimByWhiteSpaceProperty) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\u00A0\u2003 título \u3000\u2029", "título"},
      {"  a b  ", "a b"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"ção", "ção"},
      {"\xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::trim(c.text), c.trimmed) << c.text;
}

TEST(Unicode, FullCaseMappingWithTheRootLocale) {
  EXPECT_EQ(unicode::to_lower("ÁRVORE Ção"), "árvore ção");
  EXPECT_EQ(unicode::to_lower("İ"), "i\u0307");  // not Turkish
  EXPECT_EQ(unicode::to_lower("ΟΔΟΣ"), "οδος");    // final sigma
  // Full mapping may change the length: six letters become seven, as ß turns into SS.
  EXPECT_EQ(unicode::to_upper("straße"), "STRASSE");
  EXPECT_EQ(unicode::to_lower("a\xFF"), "a\uFFFD");
}

}  // namespace
}  // namespace sorvalen
