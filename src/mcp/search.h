// Matching for the agents' meeting tools: the folding that makes comparisons
// blind to case and to Portuguese accents, keyword groups, the date
// parameters and presets, and the candidate filter over the meeting library.
//
// Folding, grouping and date parsing are pure. `filter_meetings` reads the
// library (records through the library index, folders, participants,
// transcripts) without locks of its own; `folders::list` takes FOLDERS_LOCK
// inside, the index its own mutex. Every function may run on
// any thread and none throws.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mcp/library_index.h"
#include "mcp/params.h"
#include "store/session.h"

namespace sorvalen::mcp::tools {

using Date = std::chrono::year_month_day;

// Lower-cases each character alone (A–Z and À–Þ but ×; from U+0100 the full
// Unicode lower-case mapping, with no context rule) and then folds à–ä, ç,
// è–ë, ì–ï, ò–ö and ù–ü to their base letter. Nothing else changes: other
// Latin-1 letters, letters above U+00FF and combining marks stay. Ill-formed
// UTF-8 becomes U+FFFD.
std::string fold_text(std::string_view text);

// One entry of `keywords`, folded and split at Unicode White_Space: every
// word must occur (as a substring) for the group to match.
using KeywordGroup = std::vector<std::string>;

// One group per entry that holds a word, in entry order (blank entries give none).
std::vector<KeywordGroup> keyword_groups(const std::vector<std::string>& keywords);
// The next entry, from `index` on, that yields a group; `index` moves past it.
std::optional<KeywordGroup> next_keyword_group(const std::vector<std::string>& keywords, std::size_t& index);
// Whether every word of the group occurs in the folded text.
bool group_matches(const KeywordGroup& group, std::string_view folded_text);
// How many groups match the folded text (identical groups count each).
std::size_t score(const std::vector<KeywordGroup>& groups, std::string_view folded_text);

// A quick look at raw bytes (a JSON file, or plain text) that rules out
// those where no group can match, before they are parsed and folded. Each
// word's longest run of printable ASCII (bar the characters JSON may escape:
// '"', backslash and '/') must occur in the bytes' skeleton: each character
// one byte, folded as `fold_text` folds it where that gives such a
// character, 0x80 otherwise. The run is sought through its rarest letters
// that only their two ASCII cases stand for, then compared outwards. Bytes
// holding a \u escape always pass, and so do all when some group has a word
// without such a run.
class RawPrefilter {
 public:
  explicit RawPrefilter(const std::vector<KeywordGroup>& groups);
  // False only when no string in the bytes can match any group.
  bool may_match(std::string_view raw) const;

  // One word's run and where to look for it.
  struct Anchor {
    std::string text;
    std::size_t probe = std::string_view::npos;  // a letter only its two ASCII cases stand for; npos if none
    std::size_t pair = 0;   // when not 0, a second such letter this many places after it
    std::size_t after = 0;  // when not 0, this many bytes after the probe starts the character after those
    std::array<unsigned char, 3> after_bytes{};  // what that character's first byte can be, with bit 0x20 set
  };
  static Anchor make_anchor(std::string_view text);

 private:
  std::vector<std::vector<Anchor>> m_anchors;  // per group, per word
  bool m_always = false;
};
// The skeleton of a text, as described above (for tests).
std::string raw_skeleton(std::string_view raw);

// "%Y-%m-%d" covering the whole text and naming a real day.
std::optional<Date> parse_date(std::string_view text);
// A date parameter as a bound: absent or blank gives none; otherwise its
// first 10 bytes (when longer and byte 11 starts a character, so
// "2024-03-05T14:00" reads as 5 March 2024) must parse, else "Invalid date
// '{}'. Use YYYY-MM-DD." with the whole text as given.
Result<std::optional<Date>> date_bound(const std::optional<std::string>& parameter);

// The local start of a session id: "%Y%m%d-%H%M%S" with an optional
// "-%3f", covering the whole id and naming a real time.
struct IdTime {
  Date date;
  int hour = 0;
  int minute = 0;
};
std::optional<IdTime> parse_session_id_time(std::string_view id);

// Today's date in the local time zone, from the process clock (base::clock).
Date local_today();

// The inclusive bounds of a preset range for `today` (weeks start on Monday).
std::pair<std::optional<Date>, std::optional<Date>> time_range_bounds(TimeRange range, Date today);

struct MeetingFilter {
  std::optional<std::string> participant;  // as given: not trimmed
  std::optional<std::string> folder_id;    // as given: compared exactly
  std::optional<Date> from_date;           // inclusive
  std::optional<Date> to_date;             // inclusive
};

// The meetings that pass the filter, newest first: by the date in the id
// (ids without a date pass only when no bound is set), by folder membership
// (an unknown folder gives an empty list) and by participant (the folded
// text inside a folded roster name or transcript speaker). The records come
// from the library index (library_index.h), with their private notes when
// `notes` asks for them.
std::vector<MeetingRef> filter_meetings(const MeetingFilter& filter, WithNotes notes = WithNotes::No);

}  // namespace sorvalen::mcp::tools
