#include "transcribe/corrections.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/paths.h"
#include "base/unicode.h"

namespace sorvalen::transcribe {
namespace {

// Characters that make a word: letters, combining marks, digits, connectors.
// (Closed under case already: no character outside it has a case variant inside.)
bool is_word_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  return (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}
std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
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

// Appends the full case folding of one code point (one to three code points).
void append_fold(UChar32 c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strFoldCase(dest, 8, src, src_len, U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status) || len > 8) {
    out.push_back(static_cast<char32_t>(c));
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 f;
    U16_NEXT_UNSAFE(dest, i, f);
    out.push_back(static_cast<char32_t>(f));
  }
}

// A text folded character by character, with the way back: every folded
// code point knows the UTF-16 offset of the character it came from, and
// whether it starts that character's fold. A wrong text matches where its
// fold starts and ends on such character edges of the text's fold.
struct FoldedText {
  std::u32string folded;
  std::vector<int32_t> origin;   // per folded code point
  std::vector<bool> starts;      // per folded code point, and one more for the end

  void assign(const icu::UnicodeString& text) {
    folded.clear();
    origin.clear();
    starts.clear();
    for (int32_t i = 0; i < text.length();) {
      UChar32 c = text.char32At(i);
      size_t before = folded.size();
      append_fold(c, folded);
      for (size_t k = before; k < folded.size(); ++k) {
        origin.push_back(i);
        starts.push_back(k == before);
      }
      i += U16_LENGTH(c);
    }
    starts.push_back(true);
  }
  // The UTF-16 offset of the character whose fold starts at `pos` (the text's length at the end).
  int32_t offset(size_t pos, int32_t text_length) const {
    return pos == folded.size() ? text_length : origin[pos];
  }
};

// One pass over a folded text finds every place where the fold of a wrong
// text occurs (Aho–Corasick over the folded wrong texts).
class Automaton {
 public:
  struct Hit {
    size_t key;
    size_t start;  // in the folded text
    bool operator<(const Hit& o) const { return key != o.key ? key < o.key : start < o.start; }
  };

  void add(const std::u32string& word, size_t key) {
    int32_t node = 0;
    for (char32_t c : word) {
      int32_t next = child(node, c);
      if (next < 0) {
        next = static_cast<int32_t>(m_nodes.size());
        auto& children = m_nodes[static_cast<size_t>(node)].children;
        children.insert(std::lower_bound(children.begin(), children.end(), std::make_pair(c, int32_t{0})),
                        std::make_pair(c, next));
        m_nodes.emplace_back();
        m_nodes.back().depth = m_nodes[static_cast<size_t>(node)].depth + 1;
      }
      node = next;
    }
    m_nodes[static_cast<size_t>(node)].keys.push_back(key);
  }

  // Links every node to the longest proper suffix of its path that is also a path.
  void finish() {
    std::vector<int32_t> queue;
    for (const auto& [c, next] : m_nodes[0].children) queue.push_back(next);
    for (size_t q = 0; q < queue.size(); ++q) {
      int32_t node = queue[q];
      const Node& n = m_nodes[static_cast<size_t>(node)];
      for (const auto& [c, next] : n.children) {
        int32_t f = n.fail;
        int32_t target = child(f, c);
        while (target < 0 && f != 0) {
          f = m_nodes[static_cast<size_t>(f)].fail;
          target = child(f, c);
        }
        Node& nn = m_nodes[static_cast<size_t>(next)];
        nn.fail = target < 0 ? 0 : target;
        const Node& fn = m_nodes[static_cast<size_t>(nn.fail)];
        nn.output = fn.keys.empty() ? fn.output : nn.fail;
        queue.push_back(next);
      }
    }
  }

  void scan(const std::u32string& text, std::vector<Hit>& hits) const {
    hits.clear();
    int32_t node = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      char32_t c = text[i];
      int32_t next = child(node, c);
      while (next < 0 && node != 0) {
        node = m_nodes[static_cast<size_t>(node)].fail;
        next = child(node, c);
      }
      node = next < 0 ? 0 : next;
      for (int32_t out = m_nodes[static_cast<size_t>(node)].keys.empty() ? m_nodes[static_cast<size_t>(node)].output : node;
           out > 0; out = m_nodes[static_cast<size_t>(out)].output) {
        const Node& o = m_nodes[static_cast<size_t>(out)];
        for (size_t key : o.keys) hits.push_back({key, i + 1 - o.depth});
      }
    }
  }

 private:
  struct Node {
    std::vector<std::pair<char32_t, int32_t>> children;  // sorted by character
    std::vector<size_t> keys;                            // wrong texts whose fold ends here
    int32_t fail = 0;
    int32_t output = 0;  // the nearest node on the fail chain that ends a wrong text (0: none)
    size_t depth = 0;
  };

  int32_t child(int32_t node, char32_t c) const {
    const auto& children = m_nodes[static_cast<size_t>(node)].children;
    auto it = std::lower_bound(children.begin(), children.end(), std::make_pair(c, int32_t{0}));
    return it != children.end() && it->first == c ? it->second : -1;
  }

  std::vector<Node> m_nodes = std::vector<Node>(1);
};

}  // namespace

struct CompiledCorrections::Impl {
  struct Pair {
    std::u32string folded;  // the wrong text, case-folded
    // A single character without case matches only itself (a ligature
    // such as "ﬁ" does not match "fi", although it folds to it).
    std::optional<UChar32> exact;
    std::string right;
  };
  std::vector<Pair> pairs;
  Automaton automaton;

  // Replaces the pair's matches among `hits` (its fold's places in `text`'s
  // fold, left to right); false when none of them is a match.
  bool replace(const Pair& pair, const Automaton::Hit* hits, size_t count, const icu::UnicodeString& text,
               const FoldedText& fold, icu::UnicodeString& out) const;
};

CompiledCorrections::CompiledCorrections(const CorrectionsDictionary& dictionary) : m_impl(std::make_unique<Impl>()) {
  for (const auto& [wrong, right] : dictionary) {
    if (unicode::trim(wrong).empty()) continue;  // would match between any two non-word characters
    icu::UnicodeString w = from_utf8(wrong);
    Impl::Pair pair;
    FoldedText fold;
    fold.assign(w);
    pair.folded = std::move(fold.folded);
    if (w.countChar32() == 1 && !u_hasBinaryProperty(w.char32At(0), UCHAR_CASE_SENSITIVE)) pair.exact = w.char32At(0);
    pair.right = right;
    m_impl->automaton.add(pair.folded, m_impl->pairs.size());
    m_impl->pairs.push_back(std::move(pair));
  }
  m_impl->automaton.finish();
}

CompiledCorrections::~CompiledCorrections() = default;
CompiledCorrections::CompiledCorrections(CompiledCorrections&&) noexcept = default;
CompiledCorrections& CompiledCorrections::operator=(CompiledCorrections&&) noexcept = default;

bool CompiledCorrections::empty() const { return m_impl->pairs.empty(); }

bool CompiledCorrections::Impl::replace(const Pair& pair, const Automaton::Hit* hits, size_t count,
                                        const icu::UnicodeString& text, const FoldedText& fold,
                                        icu::UnicodeString& out) const {
  int32_t copied = 0;
  bool changed = false;
  for (size_t h = 0; h < count; ++h) {
    size_t first = hits[h].start;
    size_t last = first + pair.folded.size();
    // Only whole characters of the text match, and matches do not overlap.
    if (!fold.starts[first] || !fold.starts[last]) continue;
    int32_t start = fold.offset(first, text.length());
    int32_t end = fold.offset(last, text.length());
    if (start < copied) continue;
    if (pair.exact && text.char32At(start) != *pair.exact) continue;
    if (start > 0 && is_word_char(text.char32At(start - 1))) continue;
    if (end < text.length() && is_word_char(text.char32At(end))) continue;
    out.append(text, copied, start - copied);
    out.append(from_utf8(adapt_case(icu::UnicodeString(text, start, end - start), pair.right)));
    copied = end;
    changed = true;
  }
  if (changed) out.append(text, copied, text.length() - copied);
  return changed;
}

std::string CompiledCorrections::apply(std::string_view text) const {
  if (m_impl->pairs.empty()) return std::string(text);
  icu::UnicodeString current = from_utf8(text);
  FoldedText fold;
  fold.assign(current);
  std::vector<Automaton::Hit> hits;
  m_impl->automaton.scan(fold.folded, hits);
  // Pairs apply in key order, each on the result of the previous one. Most
  // texts hold none of the wrong texts and end here; after a change the
  // text is folded and scanned again for the pairs that follow.
  bool any_change = false;
  size_t next_pair = 0;
  while (!hits.empty()) {
    std::sort(hits.begin(), hits.end());
    bool changed = false;
    for (size_t h = 0; h < hits.size();) {
      size_t key = hits[h].key;
      size_t n = 1;
      while (h + n < hits.size() && hits[h + n].key == key) ++n;
      icu::UnicodeString out;
      if (key >= next_pair && m_impl->replace(m_impl->pairs[key], &hits[h], n, current, fold, out)) {
        current = std::move(out);
        next_pair = key + 1;
        changed = true;
        break;
      }
      h += n;
    }
    if (!changed) break;
    any_change = true;
    fold.assign(current);
    m_impl->automaton.scan(fold.folded, hits);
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
