#include "mcp/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/clock.h"
#include "base/parallel.h"
#include "base/unicode.h"
#include "store/folders.h"
#include "store/transcript.h"

namespace sorvalen::mcp::tools {
namespace {

using namespace std::chrono;

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<size_t>(n));
}

// The base letter of the accented lower-case letters the search ignores.
UChar32 fold_accent(UChar32 c) {
  if (c >= 0xE0 && c <= 0xE4) return 'a';
  if (c == 0xE7) return 'c';
  if (c >= 0xE8 && c <= 0xEB) return 'e';
  if (c >= 0xEC && c <= 0xEF) return 'i';
  if (c >= 0xF2 && c <= 0xF6) return 'o';
  if (c >= 0xF9 && c <= 0xFC) return 'u';
  return c;
}

// Calls `f(c)` for each code point; an ill-formed sequence gives U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    f(c < 0 ? 0xFFFD : c);
  }
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int to_int(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

std::optional<Date> make_date(int y, int m, int d) {
  Date date{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  return date;
}

// The speaker and roster names of a meeting, roster first, each once.
std::vector<std::string> meeting_names(std::string_view id) {
  std::vector<std::string> names;
  if (auto participants = session::read_participants(id)) names = participants->roster;
  for (auto& segment : session::load_segments(id)) {
    if (std::find(names.begin(), names.end(), segment.speaker) == names.end())
      names.push_back(std::move(segment.speaker));
  }
  return names;
}

}  // namespace

std::string fold_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](UChar32 c) {
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (c < 0x100) {
      if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c += 32;
      append_utf8(out, fold_accent(c));
    } else {
      // The full lower-case mapping of the character alone (no context).
      std::string one;
      append_utf8(one, c);
      for_each_code_point(unicode::to_lower(one), [&](UChar32 lower) { append_utf8(out, fold_accent(lower)); });
    }
  });
  return out;
}

namespace {

// Characters that can stand in a skeleton: printable ASCII but for the ones
// JSON may write as escapes.
bool anchor_char(unsigned char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/'; }

// Letters whose only raw forms are their two ASCII cases: no other character
// folds to them. From the rarest in Portuguese transcripts (keys included:
// "start", "end", "speaker", "channel", "text") to the most common.
constexpr std::string_view kPlainByRarity = "wyjzqfbgvhlpmxdtnrs";

// The skeleton byte of each character U+00C0–U+00FF, indexed by its UTF-8
// continuation byte less 0x80 (U+0080–U+00BF have no letters that fold).
struct Latin1Skeleton {
  std::array<unsigned char, 64> byte{};
  Latin1Skeleton() {
    for (UChar32 c = 0xC0; c <= 0xFF; ++c) {
      UChar32 f = (c <= 0xDE && c != 0xD7) ? c + 32 : c;
      f = fold_accent(f);
      byte[static_cast<std::size_t>(c - 0xC0)] = f < 0x80 ? static_cast<unsigned char>(f) : 0x80;
    }
  }
};
const Latin1Skeleton kLatin1;

struct SkeletonChar {
  unsigned char byte;
  std::size_t length;  // in raw bytes
};

// The character of raw text that starts at `i` (i < n). A byte that starts no
// character listed here stands alone, as 0x80.
SkeletonChar skeleton_at(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char b = s[i];
  if (b < 0x80) return {(b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + 32) : b, 1};
  if (b == 0xC3 && i + 1 < n && s[i + 1] >= 0x80 && s[i + 1] < 0xC0) return {kLatin1.byte[s[i + 1] - 0x80u], 2};
  if (b == 0xC4 && i + 1 < n && s[i + 1] == 0xB0) return {'i', 2};  // U+0130: "i" and a combining dot
  if (b == 0xE2 && i + 2 < n && s[i + 1] == 0x84 && s[i + 2] == 0xAA) return {'k', 3};  // the Kelvin sign
  return {0x80, 1};
}

// The character that ends just before `end` (end > 0), read backwards with
// the same outcome as `skeleton_at` on well-formed UTF-8.
SkeletonChar skeleton_before(const unsigned char* s, std::size_t end) {
  const unsigned char b = s[end - 1];
  if (b < 0x80) return {(b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + 32) : b, 1};
  if (b < 0xC0 && end >= 2) {
    const unsigned char lead = s[end - 2];
    if (lead == 0xC3) return {kLatin1.byte[b - 0x80u], 2};
    if (lead == 0xC4 && b == 0xB0) return {'i', 2};
    if (b == 0xAA && lead == 0x84 && end >= 3 && s[end - 3] == 0xE2) return {'k', 3};
  }
  return {0x80, 1};
}

void skeleton_into(std::string_view raw, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  out.resize(n);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::size_t k = 0;
  for (std::size_t i = 0; i < n;) {
    const SkeletonChar c = skeleton_at(s, n, i);
    o[k++] = c.byte;
    i += c.length;
  }
  out.resize(k);
}

// Whether the anchor occurs in the skeleton of `raw`. Plain letters (whose
// raw forms are one byte each: the two ASCII cases) find the places to try:
// the one at `probe`, the one `pair` bytes after it when set, and the first
// byte of the character `after` bytes after the probe when set; from each
// such place the anchor is compared outwards a character at a time.
bool probe_find(std::string_view raw, const RawPrefilter::Anchor& a) {
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  const std::string_view anchor = a.text;
  const std::size_t probe = a.probe;
  auto matches_at = [&](std::size_t p) {
    std::size_t at = p;
    for (std::size_t k = probe; k-- > 0;) {
      if (at == 0) return false;
      const SkeletonChar c = skeleton_before(s, at);
      if (c.byte != static_cast<unsigned char>(anchor[k])) return false;
      at -= c.length;
    }
    at = p + 1;
    for (std::size_t k = probe + 1; k < anchor.size(); ++k) {
      if (at >= n) return false;
      const SkeletonChar c = skeleton_at(s, n, at);
      if (c.byte != static_cast<unsigned char>(anchor[k])) return false;
      at += c.length;
    }
    return true;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen places at a time: setting bit 0x20 makes both cases of a letter equal to it.
  const __m128i case_bit = _mm_set1_epi8(0x20);
  auto same = [&](std::size_t at, unsigned char wanted) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    return _mm_cmpeq_epi8(_mm_or_si128(block, case_bit), _mm_set1_epi8(static_cast<char>(wanted)));
  };
  const std::size_t reach = std::max(a.pair, a.after);
  for (; i + reach + 16 <= n; i += 16) {
    __m128i hit = same(i, static_cast<unsigned char>(anchor[probe]));
    if (a.pair != 0) hit = _mm_and_si128(hit, same(i + a.pair, static_cast<unsigned char>(anchor[probe + a.pair])));
    if (a.after != 0) {
      __m128i next = same(i + a.after, a.after_bytes[0]);
      next = _mm_or_si128(next, same(i + a.after, a.after_bytes[1]));
      next = _mm_or_si128(next, same(i + a.after, a.after_bytes[2]));
      hit = _mm_and_si128(hit, next);
    }
    for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit)); bits != 0; bits &= bits - 1) {
      if (matches_at(i + static_cast<std::size_t>(__builtin_ctz(bits)))) return true;
    }
  }
#endif
  for (; i < n; ++i)
    if ((s[i] | 0x20) == static_cast<unsigned char>(anchor[probe]) && matches_at(i)) return true;
  return false;
}

}  // namespace

RawPrefilter::Anchor RawPrefilter::make_anchor(std::string_view text) {
  Anchor anchor{std::string(text)};
  auto rarity = [](char c) { return kPlainByRarity.find(c); };  // npos: not a plain letter
  // Best: the two rarest letters of a run of plain letters (a fixed number
  // of raw bytes apart); else the rarest plain letter.
  std::size_t best_rank = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && rarity(text[j]) != std::string_view::npos) ++j;
    if (j - i >= 2) {
      std::size_t first = i;
      for (std::size_t k = i; k < j; ++k)
        if (rarity(text[k]) < rarity(text[first])) first = k;
      std::size_t second = first == i ? i + 1 : i;
      for (std::size_t k = i; k < j; ++k)
        if (k != first && rarity(text[k]) < rarity(text[second])) second = k;
      const std::size_t rank = rarity(text[first]) + rarity(text[second]);
      if (rank < best_rank) {
        best_rank = rank;
        anchor.probe = std::min(first, second);
        anchor.pair = std::max(first, second) - anchor.probe;
      }
    }
    i = j + 1;
  }
  if (anchor.probe == std::string_view::npos) {
    for (char letter : kPlainByRarity) {
      if (const auto at = text.find(letter); at != std::string_view::npos) {
        anchor.probe = at;
        break;
      }
    }
  }
  if (anchor.probe == std::string_view::npos) return anchor;
  // The character after the plain letters that follow the probe: its first
  // raw byte is one of few (itself, or the lead byte of its other forms).
  std::size_t next = anchor.probe + 1;
  while (next < text.size() && rarity(text[next]) != std::string_view::npos) ++next;
  if (next < text.size()) {
    const auto c = static_cast<unsigned char>(text[next] | 0x20);
    anchor.after = next - anchor.probe;
    anchor.after_bytes = {c, c, c};
    if (std::string_view("aceiou").find(static_cast<char>(c)) != std::string_view::npos) anchor.after_bytes[1] = 0xE3;
    if (c == 'i') anchor.after_bytes[2] = 0xE4;  // U+0130
    if (c == 'k') anchor.after_bytes[1] = 0xE2;  // the Kelvin sign
  }
  return anchor;
}

std::string raw_skeleton(std::string_view raw) {
  std::string out;
  skeleton_into(raw, out);
  return out;
}

RawPrefilter::RawPrefilter(const std::vector<KeywordGroup>& groups) {
  for (const auto& group : groups) {
    std::vector<Anchor> anchors;
    for (const auto& word : group) {
      std::string_view best;
      for (std::size_t i = 0; i < word.size();) {
        std::size_t j = i;
        while (j < word.size() && anchor_char(static_cast<unsigned char>(word[j]))) ++j;
        if (j - i > best.size()) best = std::string_view(word).substr(i, j - i);
        i = j + 1;
      }
      if (best.empty()) continue;
      anchors.push_back(make_anchor(best));
    }
    if (anchors.empty()) m_always = true;
    m_anchors.push_back(std::move(anchors));
  }
}

bool RawPrefilter::may_match(std::string_view raw) const {
  if (m_always || raw.find("\\u") != std::string_view::npos) return true;
  // Built only for anchors without a probe letter, once per file.
  std::optional<std::string> skeleton;
  auto found = [&](const Anchor& a) {
    if (a.probe != std::string_view::npos) return probe_find(raw, a);
    if (!skeleton) skeleton_into(raw, skeleton.emplace());
    return skeleton->find(a.text) != std::string::npos;
  };
  return std::any_of(m_anchors.begin(), m_anchors.end(), [&](const std::vector<Anchor>& anchors) {
    return std::all_of(anchors.begin(), anchors.end(), found);
  });
}

std::optional<KeywordGroup> next_keyword_group(const std::vector<std::string>& keywords, std::size_t& index) {
  while (index < keywords.size()) {
    std::string folded = fold_text(keywords[index++]);
    KeywordGroup group;
    std::string word;
    for_each_code_point(folded, [&](UChar32 c) {
      if (u_isUWhiteSpace(c)) {
        if (!word.empty()) group.push_back(std::move(word));
        word.clear();
      } else {
        append_utf8(word, c);
      }
    });
    if (!word.empty()) group.push_back(std::move(word));
    if (!group.empty()) return group;
  }
  return std::nullopt;
}

std::vector<KeywordGroup> keyword_groups(const std::vector<std::string>& keywords) {
  std::vector<KeywordGroup> groups;
  std::size_t index = 0;
  while (auto group = next_keyword_group(keywords, index)) groups.push_back(std::move(*group));
  return groups;
}

bool group_matches(const KeywordGroup& group, std::string_view folded_text) {
  for (const auto& word : group)
    if (folded_text.find(word) == std::string_view::npos) return false;
  return true;
}

std::size_t score(const std::vector<KeywordGroup>& groups, std::string_view folded_text) {
  std::size_t n = 0;
  for (const auto& group : groups) n += group_matches(group, folded_text);
  return n;
}

std::optional<Date> parse_date(std::string_view text) {
  // Year digits, then 1 or 2 digits of month and of day, separated by "-".
  auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view y = text.substr(0, first);
  std::string_view m = text.substr(first + 1, second - first - 1);
  std::string_view d = text.substr(second + 1);
  if (!all_digits(y) || y.size() > 4 || !all_digits(m) || m.size() > 2 || !all_digits(d) || d.size() > 2)
    return std::nullopt;
  return make_date(to_int(y), to_int(m), to_int(d));
}

Result<std::optional<Date>> date_bound(const std::optional<std::string>& parameter) {
  if (!parameter || unicode::trim(*parameter).empty()) return std::optional<Date>{};
  std::string_view text = *parameter;
  // Cut after 10 bytes when the 11th begins a character (not inside one).
  if (text.size() > 10 && !U8_IS_TRAIL(static_cast<uint8_t>(text[10]))) text = text.substr(0, 10);
  if (auto date = parse_date(text)) return std::optional<Date>(*date);
  return fail("Invalid date '" + *parameter + "'. Use YYYY-MM-DD.");
}

std::optional<IdTime> parse_session_id_time(std::string_view id) {
  // "%Y%m%d-%H%M%S" (15 bytes) or with "-%3f" (19 bytes).
  if (id.size() != 15 && id.size() != 19) return std::nullopt;
  if (!all_digits(id.substr(0, 8)) || id[8] != '-' || !all_digits(id.substr(9, 6))) return std::nullopt;
  if (id.size() == 19 && (id[15] != '-' || !all_digits(id.substr(16, 3)))) return std::nullopt;
  auto date = make_date(to_int(id.substr(0, 4)), to_int(id.substr(4, 2)), to_int(id.substr(6, 2)));
  int hour = to_int(id.substr(9, 2));
  int minute = to_int(id.substr(11, 2));
  int second = to_int(id.substr(13, 2));
  if (!date || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return IdTime{*date, hour, minute};
}

Date local_today() {
  std::time_t now = system_clock::to_time_t(base::clock()->wall_now());
  std::tm local{};
  localtime_r(&now, &local);
  return Date{year(local.tm_year + 1900), month(static_cast<unsigned>(local.tm_mon + 1)),
              day(static_cast<unsigned>(local.tm_mday))};
}

std::pair<std::optional<Date>, std::optional<Date>> time_range_bounds(TimeRange range, Date today) {
  const sys_days t{today};
  // Days since Monday: Monday 0 … Sunday 6.
  const sys_days monday = t - days((weekday(t).iso_encoding() - 1));
  switch (range) {
    case TimeRange::Today: return {today, today};
    case TimeRange::Last7Days: return {Date{t - days(6)}, today};
    case TimeRange::Last30Days: return {Date{t - days(29)}, today};
    case TimeRange::ThisWeek: return {Date{monday}, today};
    case TimeRange::LastWeek: return {Date{monday - days(7)}, Date{monday - days(1)}};
    case TimeRange::All: break;
  }
  return {std::nullopt, std::nullopt};
}

std::vector<MeetingRef> filter_meetings(const MeetingFilter& filter, WithNotes notes) {
  std::vector<std::string> folder_members;
  if (filter.folder_id) {
    auto list = folders::list();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& f) { return f.id == *filter.folder_id; });
    if (it == list.end()) return {};
    folder_members = std::move(it->session_ids);
  }
  std::optional<std::string> participant;
  if (filter.participant) participant = fold_text(*filter.participant);

  const MeetingSnapshot snapshot = library_index().meetings(notes);
  std::vector<MeetingRef> kept;
  kept.reserve(snapshot->size());
  for (const MeetingRef& meeting : *snapshot) {
    const std::string& id = meeting->record.id;
    if (filter.from_date || filter.to_date) {
      auto when = parse_session_id_time(id);
      if (!when) continue;
      if (filter.from_date && when->date < *filter.from_date) continue;
      if (filter.to_date && when->date > *filter.to_date) continue;
    }
    if (filter.folder_id && std::find(folder_members.begin(), folder_members.end(), id) == folder_members.end())
      continue;
    kept.push_back(meeting);
  }
  if (!participant) return kept;
  // The participant test reads each meeting's files: done in parallel.
  std::vector<char> named(kept.size());
  tasks::parallel_for(kept.size(), [&](std::size_t i) {
    const auto names = meeting_names(kept[i]->record.id);
    named[i] = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return fold_text(name).find(*participant) != std::string::npos;
    });
  });
  std::vector<MeetingRef> out;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (named[i]) out.push_back(std::move(kept[i]));
  return out;
}

}  // namespace sorvalen::mcp::tools
