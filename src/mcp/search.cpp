#include "mcp/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <ctime>

#include "base/clock.h"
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

std::vector<session::SessionRecord> filter_meetings(const MeetingFilter& filter) {
  std::vector<std::string> folder_members;
  if (filter.folder_id) {
    auto list = folders::list();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& f) { return f.id == *filter.folder_id; });
    if (it == list.end()) return {};
    folder_members = std::move(it->session_ids);
  }
  std::optional<std::string> participant;
  if (filter.participant) participant = fold_text(*filter.participant);

  std::vector<session::SessionRecord> kept;
  for (auto& record : session::list_records()) {
    if (filter.from_date || filter.to_date) {
      auto when = parse_session_id_time(record.id);
      if (!when) continue;
      if (filter.from_date && when->date < *filter.from_date) continue;
      if (filter.to_date && when->date > *filter.to_date) continue;
    }
    if (filter.folder_id &&
        std::find(folder_members.begin(), folder_members.end(), record.id) == folder_members.end())
      continue;
    if (participant) {
      auto names = meeting_names(record.id);
      bool found = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return fold_text(name).find(*participant) != std::string::npos;
      });
      if (!found) continue;
    }
    kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace sorvalen::mcp::tools
