#include "transcribe/corrections.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/unicode.h"

namespace sorvalen::transcribe {
namespace {

// Characters that make a word: letters, combining marks, digits, connectors.
constexpr const char* kWordClass = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}
std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Every ASCII character that is not a letter or digit gets a backslash, so
// the text matches literally (other characters have no meaning in a pattern).
icu::UnicodeString escape(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length(); ++i) {
    char16_t c = text.charAt(i);
    if (c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) out.append(u'\\');
    out.append(c);
  }
  return out;
}

// The right text in the case of the matched text.
std::string adapt_case(const icu::UnicodeString& match, const std::string& right) {
  bool any_alpha = false;
  bool all_upper = true;
  for (int32_t i = 0; i < match.length();) {
    UChar32 c = match.char32At(i);
    i += U16_LENGTH(c);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
      any_alpha = true;
      if (!u_hasBinaryProperty(c, UCHAR_UPPERCASE)) all_upper = false;
    }
  }
  if (any_alpha && all_upper && to_utf8(match).size() > 1) return unicode::to_upper(right);
  if (match.length() > 0 && u_hasBinaryProperty(match.char32At(0), UCHAR_UPPERCASE)) {
    if (right.empty()) return right;
    icu::UnicodeString r = from_utf8(right);
    int32_t first = U16_LENGTH(r.char32At(0));
    icu::UnicodeString head(r, 0, first);
    icu::UnicodeString tail(r, first);
    return unicode::to_upper(to_utf8(head)) + to_utf8(tail);
  }
  return right;
}

// Full case folding; applied per character, so the fold of a part of a text
// is a part of the fold of the whole text.
std::u16string folded(icu::UnicodeString text) {
  text.foldCase(U_FOLD_CASE_DEFAULT);
  return std::u16string(text.getBuffer(), static_cast<size_t>(text.length()));
}

}  // namespace

struct CompiledCorrections::Impl {
  struct Pair {
    std::unique_ptr<icu::RegexPattern> pattern;
    std::string right;
    // The wrong text, case-folded: a match folds to it, so a text whose
    // folded form lacks it cannot match and skips the regex run.
    std::u16string folded;
  };
  std::vector<Pair> pairs;
};

CompiledCorrections::CompiledCorrections(const CorrectionsDictionary& dictionary) : m_impl(std::make_unique<Impl>()) {
  for (const auto& [wrong, right] : dictionary) {
    if (unicode::trim(wrong).empty()) continue;  // would match between any two non-word characters
    icu::UnicodeString pattern = icu::UnicodeString("(?<!") + kWordClass + ")" + escape(from_utf8(wrong)) + "(?!" +
                                 kWordClass + ")";
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(pattern, UREGEX_CASE_INSENSITIVE, parse_error, status));
    if (U_FAILURE(status) || !compiled) continue;
    m_impl->pairs.push_back({std::move(compiled), right, folded(from_utf8(wrong))});
  }
}

CompiledCorrections::~CompiledCorrections() = default;
CompiledCorrections::CompiledCorrections(CompiledCorrections&&) noexcept = default;
CompiledCorrections& CompiledCorrections::operator=(CompiledCorrections&&) noexcept = default;

bool CompiledCorrections::empty() const { return m_impl->pairs.empty(); }

std::string CompiledCorrections::apply(std::string_view text) const {
  icu::UnicodeString current = from_utf8(text);
  bool any_change = false;
  // Most texts hold none of the wrong texts: the folded text is searched
  // for each one before its matcher runs, and refolded after a change.
  std::u16string current_folded = folded(current);
  for (const auto& pair : m_impl->pairs) {
    if (current_folded.find(pair.folded) == std::u16string::npos) continue;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pair.pattern->matcher(current, status));
    if (U_FAILURE(status)) continue;
    icu::UnicodeString out;
    int32_t copied = 0;
    bool changed = false;
    while (matcher->find(status) && U_SUCCESS(status)) {
      int32_t start = matcher->start(status);
      int32_t end = matcher->end(status);
      out.append(current, copied, start - copied);
      out.append(from_utf8(adapt_case(icu::UnicodeString(current, start, end - start), pair.right)));
      copied = end;
      changed = true;
    }
    if (!changed) continue;
    out.append(current, copied, current.length() - copied);
    current = out;
    current_folded = folded(current);
    any_change = true;
  }
  // An untouched text comes back byte for byte (even if not valid UTF-8).
  return any_change ? to_utf8(current) : std::string(text);
}

std::string apply_corrections(std::string_view text, const CorrectionsDictionary& dictionary) {
  return CompiledCorrections(dictionary).apply(text);
}

CorrectionsDictionary load_corrections() {
  CorrectionsDictionary out;
  auto bytes = paths::read_file(paths::corrections_file());
  if (!bytes) return out;
  auto parsed = json::parse_strict(*bytes, json::DuplicateKeys::KeepLast);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [key, value] : parsed->items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace sorvalen::transcribe
