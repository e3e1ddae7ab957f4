// Unicode text helpers on ICU. Every function takes and returns UTF-8; none
// throws and all are thread-safe. Input that is not valid UTF-8 is handled
// without failing (see each function), but callers that need valid text check
// `is_valid_utf8` first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvalen::unicode {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code point above U+10FFFF). NUL bytes are valid.
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The number of code points; each ill-formed sequence counts as one.
std::size_t code_point_count(std::string_view text);

// `text` without its leading and trailing code points of the Unicode
// White_Space property (spaces, tabs, line breaks, U+00A0, U+2003, U+3000, …).
std::string_view trim(std::string_view text);

// Full lower-case mapping with the root locale (language-independent): "Ä" →
// "ä", "İ" → "i̇", a final "Σ" → "ς". Ill-formed sequences become U+FFFD.
std::string to_lower(std::string_view text);

// Full upper-case mapping with the root locale: "ß" → "SS".
std::string to_upper(std::string_view text);

}  // namespace sorvalen::unicode
