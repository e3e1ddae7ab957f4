#include "mcp/search_tools.h"

#include <algorithm>
#include <set>

#include "base/paths.h"
#include "base/unicode.h"
#include "mcp/meetings.h"
#include "mcp/search.h"
#include "store/transcript.h"

namespace sorvalen::mcp::tools {
namespace {

using json::Value;

// Title, summary and private notes, one per line, as stored.
std::string searched_text(const session::SessionRecord& record) {
  std::string notes;
  if (auto text = paths::read_file(session::private_notes_path(record.id))) notes = readable_text(std::move(*text));
  return record.title + "\n" + record.summary.value_or("") + "\n" + notes;
}

std::string context_line(const session::Segment& s) {
  return "[" + session::line_time(s.start) + "] " + s.speaker + ": " + s.text;
}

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
  auto candidates = filter_meetings(filter);
  const std::uint64_t limit = effective_count(params.limit, 30, 1, 100);

  if (!groups.empty()) {
    std::vector<std::pair<std::size_t, session::SessionRecord>> scored;
    for (auto& record : candidates) {
      std::size_t s = score(groups, fold_text(searched_text(record)));
      if (s > 0) scored.emplace_back(s, std::move(record));
    }
    // Best score first; among equals the greater id (the newer meeting).
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second.id > b.second.id;
    });
    candidates.clear();
    for (auto& [s, record] : scored) candidates.push_back(std::move(record));
  }
  return page_value(paginate(std::move(candidates), params.offset.value_or(0), limit));
}

Result<json::Value> search_transcripts(const AppHandle&, const SearchTranscriptsParams& params) {
  const auto groups = keyword_groups(params.keywords);
  if (groups.empty()) return fail("Pass at least one non-empty keyword.");
  MeetingFilter filter;
  filter.from_date = SV_TRY(date_bound(params.from_date));
  filter.to_date = SV_TRY(date_bound(params.to_date));
  filter.participant = params.participant;
  auto meetings = filter_meetings(filter);
  if (params.meeting_ids) {
    std::set<std::string, std::less<>> wanted;
    for (const auto& id : *params.meeting_ids) wanted.emplace(unicode::trim(id));
    std::erase_if(meetings, [&](const auto& record) { return !wanted.contains(record.id); });
  }
  const std::uint64_t limit = effective_count(params.limit, 20, 1, 100);
  std::optional<std::string> speaker;
  if (params.speaker) speaker = fold_text(*params.speaker);

  // Collects up to `limit` passages, then looks for one more: the limit is
  // reached only when a passage had to be left out.
  Value passages = Value::array();
  bool limit_reached = false;
  for (const auto& record : meetings) {
    const auto segments = session::load_segments(record.id);
    for (std::size_t i = 0; i < segments.size() && !limit_reached; ++i) {
      if (speaker && fold_text(segments[i].speaker).find(*speaker) == std::string::npos) continue;
      const std::string folded = fold_text(segments[i].text);
      if (!std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return group_matches(g, folded); }))
        continue;
      if (passages.size() >= limit) limit_reached = true;
      else passages.push_back(passage(record, segments, i));
    }
    if (limit_reached) break;
  }
  return Value{{"limit_reached", limit_reached},
               {"meetings_searched", meetings.size()},
               {"passage_count", passages.size()},
               {"passages", std::move(passages)}};
}

}  // namespace sorvalen::mcp::tools
