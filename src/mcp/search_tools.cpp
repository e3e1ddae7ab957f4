/*
 * Both searches narrow the library with `filter_meetings`, then test what is left against folded
 * keyword groups, using a raw-byte prefilter to avoid needless folding or parsing.
 * `search_meetings` scores each candidate's joined text, ranks by score and returns one page.
 * `search_transcripts` scans segments in parallel windows, then builds passages on the calling
 * thread in meeting order. Parallel jobs share only read-only state and write to their own result
 * slot, so neither search needs a lock.
 */
#include "mcp/search_tools.h"

#include <algorithm>
#include <set>

#include "base/parallel.h"
#include "base/unicode.h"
#include "mcp/meetings.h"
#include "mcp/search.h"
#include "store/transcript.h"

namespace sorvalen::mcp::tools {
namespace {

using json::Value;

// Title, summary and private notes, one per line, as stored.
std::string searched_text(const IndexedMeeting& meeting) {
  const session::SessionRecord& record = meeting.record;
  const std::string_view notes = meeting.private_notes ? std::string_view(*meeting.private_notes) : "";
  std::string text;
  // The 2 covers the line breaks, which also keep a word from matching across the end of one field
  // and the start of the next.
  text.reserve(record.title.size() + (record.summary ? record.summary->size() : 0) + notes.size() + 2);
  text.append(record.title).append("\n").append(record.summary.value_or("")).append("\n").append(notes);
  return text;
}

std::string context_line(const session::Segment& s) {
  return "[" + session::line_time(s.start) + "] " + s.speaker + ": " + s.text;
}

// Neighbours are taken by position alone, so a context line may come from a speaker the search
// filtered out. At either end of the transcript the matching array stays empty.
Value passage(const session::SessionRecord& record, const std::vector<session::Segment>& segments, std::size_t i) {
  Value before = Value::array();
  Value after = Value::array();
  if (i > 0) before.push_back(context_line(segments[i - 1]));
  if (i + 1 < segments.size()) after.push_back(context_line(segments[i + 1]));
  const auto& s = segments[i];
  return {{"context_after", std::move(after)},
          {"context_before", std::move(before)},
          {"meeting_id", record.id},
          {"meeting_title", record.title},
          {"segment_index", i},
          {"speaker", s.speaker},
          {"text", s.text},
          {"timestamp", session::line_time(s.start)}};
}

}  // namespace

Result<json::Value> search_meetings(const AppHandle&, const SearchMeetingsParams& params) {
  MeetingFilter filter;
  filter.from_date = SV_TRY(date_bound(params.from_date));
  filter.to_date = SV_TRY(date_bound(params.to_date));
  filter.participant = params.participant;
  filter.folder_id = params.folder_id;
  const auto groups = keyword_groups(params.keywords.value_or(std::vector<std::string>{}));
  // Notes are requested only when there are keywords to look for in them; without keywords the
  // filter's newest-first order is what gets paged.
  auto candidates = filter_meetings(filter, groups.empty() ? WithNotes::No : WithNotes::Yes);
  const std::uint64_t limit = effective_count(params.limit, 30, 1, 100);

  if (!groups.empty()) {
    const RawPrefilter prefilter(groups);
    std::vector<std::size_t> scores(candidates.size());
    tasks::parallel_for(candidates.size(), [&](std::size_t i) {
      const std::string text = searched_text(*candidates[i]);
      // The score counts groups, not occurrences: with entries "budget" and "ana silva", a text
      // holding "budget" and "ana" scores 1, because the second group needs both words.
      scores[i] = prefilter.may_match(text) ? score(groups, fold_text(text)) : 0;
    });
    std::vector<std::pair<std::size_t, MeetingRef>> scored;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (scores[i] > 0) scored.emplace_back(scores[i], std::move(candidates[i]));
    // Best score first; among equals the greater id (the newer meeting).
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second->record.id > b.second->record.id;
    });
    // The scored entries were moved out of this vector, so it is emptied before being refilled in
    // rank order.
    candidates.clear();
    for (auto& [s, meeting] : scored) candidates.push_back(std::move(meeting));
  }
  return page_value(paginate(candidates, params.offset.value_or(0), limit));
}

Result<json::Value> search_transcripts(const AppHandle&, const SearchTranscriptsParams& params) {
  const auto groups = keyword_groups(params.keywords);
  // Without a group nothing could match, so blank keywords are refused before the library is read.
  if (groups.empty()) return fail("Pass at least one non-empty keyword.");
  MeetingFilter filter;
  filter.from_date = SV_TRY(date_bound(params.from_date));
  filter.to_date = SV_TRY(date_bound(params.to_date));
  filter.participant = params.participant;
  auto meetings = filter_meetings(filter);
  if (params.meeting_ids) {
    // An absent list means no restriction, while a present but empty one removes every meeting.
    std::set<std::string, std::less<>> wanted;
    for (const auto& id : *params.meeting_ids) wanted.emplace(unicode::trim(id));
    std::erase_if(meetings, [&](const MeetingRef& meeting) { return !wanted.contains(meeting->record.id); });
  }
  const std::uint64_t limit = effective_count(params.limit, 20, 1, 100);
  std::optional<std::string> speaker;
  if (params.speaker) speaker = fold_text(*params.speaker);
  const RawPrefilter prefilter(groups);
  // Called from several scan jobs at once on a transcript's raw bytes; it only reads the
  // prefilter.
  const auto worth_parsing = [&](std::string_view raw) { return prefilter.may_match(raw); };

  // Collects up to `limit` passages, then looks for one more: the limit is
  // reached only when a passage had to be left out.
  // Meetings are read and matched in parallel a window at a time, and their
  // passages taken in meeting order, so the result is that of one pass. The
  // window doubles each time: a common word stops early after a small one,
  // and a rare one crosses the library in a few windows.
  struct Scan {
    std::vector<session::Segment> segments;
    std::vector<std::size_t> hits;
  };
  auto scan = [&](const MeetingRef& meeting) {
    const session::SessionRecord& record = meeting->record;
    Scan out;
    out.segments = session::load_segments(record.id, worth_parsing);
    for (std::size_t i = 0; i < out.segments.size(); ++i) {
      const auto& segment = out.segments[i];
      // Tested first, so that text of other speakers is never folded.
      if (speaker && fold_text(segment.speaker).find(*speaker) == std::string::npos) continue;
      const std::string folded = fold_text(segment.text);
      // One matching group is enough here; the groups are alternatives and do not rank the
      // passage.
      if (std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return group_matches(g, folded); }))
        out.hits.push_back(i);
    }
    // Segments are kept only where passages will be built from them, which limits what a large
    // window holds.
    if (out.hits.empty()) out.segments.clear();
    return out;
  };
  std::size_t window = 64;
  Value passages = Value::array();
  bool limit_reached = false;
  // `first` advances by the old window before it doubles, so windows start at 0, 64, 192 and 448;
  // 300 meetings are read as 64, 128 and 108.
  for (std::size_t first = 0; first < meetings.size() && !limit_reached; first += window, window *= 2) {
    const std::size_t count = std::min(window, meetings.size() - first);
    std::vector<Scan> scans(count);
    tasks::parallel_for(count, [&](std::size_t k) { scans[k] = scan(meetings[first + k]); });
    for (std::size_t k = 0; k < count && !limit_reached; ++k) {
      for (std::size_t i : scans[k].hits) {
        // Checked before adding: with a limit of 20, exactly 20 hits leave the flag false and a
        // 21st sets it.
        if (passages.size() >= limit) {
          limit_reached = true;
          break;
        }
        passages.push_back(passage(meetings[first + k]->record, scans[k].segments, i));
      }
    }
  }
  tasks::release_free_memory();
  // `meetings_searched` counts the meetings left after filtering, even if the scan stopped early.
  // `passage_count` must stay ahead of `passages`, whose move empties the array being counted.
  return Value{{"limit_reached", limit_reached},
               {"meetings_searched", meetings.size()},
               {"passage_count", passages.size()},
               {"passages", std::move(passages)}};
}

}  // namespace sorvalen::mcp::tools
