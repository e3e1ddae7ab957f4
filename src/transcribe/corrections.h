// The user's word corrections (corrections.json): an object of wrong text to
// right text, applied as whole-word, case-insensitive replacements in
// ascending byte order of the wrong texts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sorvalen::transcribe {

// Keys in ascending byte order.
using CorrectionsDictionary = std::map<std::string, std::string>;

// corrections.json of the data folder; members whose value is not a string
// are left out; a key given twice counts with its last value. An absent or
// unreadable file, or one that is not a JSON object, is an empty dictionary.
CorrectionsDictionary load_corrections();

// The dictionary, compiled once for many texts. A wrong text matches
// whatever the case (full case folding: "strasse" matches "Straße"; a single
// character without case, such as "ﬁ", matches only itself) where it is not
// preceded or followed by a letter, mark, digit or connector (so "C++" and
// ".NET" match as well as words); empty and blank wrong texts are skipped.
// Thread-safe once built.
class CompiledCorrections {
 public:
  explicit CompiledCorrections(const CorrectionsDictionary& dictionary);
  ~CompiledCorrections();
  CompiledCorrections(CompiledCorrections&&) noexcept;
  CompiledCorrections& operator=(CompiledCorrections&&) noexcept;

  bool empty() const;
  // Each pair in order on the result of the previous one; a replacement
  // follows the match's case (all upper, first upper, or as written).
  std::string apply(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// One text through the dictionary (compiles it: for many texts use CompiledCorrections).
std::string apply_corrections(std::string_view text, const CorrectionsDictionary& dictionary);

}  // namespace sorvalen::transcribe
