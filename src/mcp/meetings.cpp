/*
 * Turns stored meeting records into the JSON answers of the agents' meeting tools: a listing, full
 * details by id, and a transcript in pages. Listing filters records, cuts one page and builds a
 * row for each record on it; details start from the same row and add summary, notes and speakers.
 * The transcript call resolves its id through lookup_meeting, then fills a page with whole
 * segments up to a character budget. No state is kept between calls: a caller continues by passing
 * the returned next_offset back as offset.
 */
#include "mcp/meetings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "base/paths.h"
#include "base/unicode.h"
#include "mcp/search.h"
#include "store/folders.h"

namespace sorvalen::mcp::tools {
namespace {

using json::Value;

constexpr std::size_t kMaxMeetingIds = 10;

// Tested before an id reaches the session store, so an id holding either slash is answered as not
// found without a load.
bool has_path_separator(std::string_view id) { return id.find_first_of("/\\") != std::string_view::npos; }

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// "[hh:mm:ss] speaker: text\n", or without the time.
std::string transcript_line(const session::Segment& s, bool timestamps) {
  std::string line;
  if (timestamps) line = "[" + session::line_time(s.start) + "] ";
  return line + s.speaker + ": " + s.text + "\n";
}

}  // namespace

// Minute precision and no time zone, as in "2024-03-05T09:07". An id that yields no time gives
// nullopt, which the row shows as null.
std::optional<std::string> meeting_date(std::string_view id) {
  auto when = parse_session_id_time(id);
  if (!when) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d", static_cast<int>(when->date.year()),
                static_cast<unsigned>(when->date.month()), static_cast<unsigned>(when->date.day()), when->hour,
                when->minute);
  return std::string(buf);
}

// Reads the folder list anew for its single row; for several rows, read it once and use the
// overload below.
json::Value meeting_row(const session::SessionRecord& record) { return meeting_row(record, folders::list()); }

json::Value meeting_row(const session::SessionRecord& record, const std::vector<folders::Folder>& folder_list) {
  Value row = Value::object();
  row["date"] = optional_text(meeting_date(record.id));
  // 89 s gives 1 and 90 s gives 2. A duration that is not finite becomes null, since JSON has no
  // number for it.
  double minutes = std::round(record.duration_seconds / 60.0);  // halves away from zero
  row["duration_minutes"] = std::isfinite(minutes) ? Value(minutes) : Value(nullptr);
  Value folder_refs = Value::array();
  for (const auto& folder : folder_list) {
    if (std::find(folder.session_ids.begin(), folder.session_ids.end(), record.id) != folder.session_ids.end())
      folder_refs.push_back({{"id", folder.id}, {"title", folder.title}});
  }
  row["folders"] = std::move(folder_refs);
  row["has_summary"] = record.has_summary;
  std::error_code ec;
  const auto transcript = paths::transcripts_dir() / (record.id + ".json");
  // The id is checked before the disk is touched. symlink_status does not follow links, so a
  // dangling link still counts as a transcript; an error leaves a status that exists() takes as
  // false.
  row["has_transcript"] =
      paths::is_session_id(record.id) && std::filesystem::exists(std::filesystem::symlink_status(transcript, ec));
  row["id"] = record.id;
  auto participants = session::read_participants(record.id);
  row["participants"] = participants ? Value(participants->roster) : Value::array();
  row["state"] = session::to_name(record.state);
  row["title"] = record.title;
  return row;
}

namespace {

// The start and the length of the page within `total` items.
std::pair<std::size_t, std::size_t> page_bounds(std::size_t total, std::uint64_t offset, std::uint64_t limit) {
  // The offset is capped first, so total - start cannot wrap below zero. With 7 items and limit
  // 50, offset 5 gives {5, 2} and offset 9 gives {7, 0}, an empty page.
  const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, total));
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, total - start));
  return {start, count};
}

}  // namespace

Page paginate(std::vector<session::SessionRecord> records, std::uint64_t offset, std::uint64_t limit) {
  Page page;
  page.total_count = records.size();
  const auto [start, count] = page_bounds(records.size(), offset, limit);
  // The vector was passed by value, so the page's records can be moved out of it instead of
  // copied.
  page.records.assign(std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(start)),
                      std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(start + count)));
  // Set only while items remain: of 120 with limit 50, offset 50 gives 100, and offset 100 gives
  // none.
  if (start + count < page.total_count) page.next_offset = start + count;
  return page;
}

Page paginate(const std::vector<MeetingRef>& meetings, std::uint64_t offset, std::uint64_t limit) {
  Page page;
  page.total_count = meetings.size();
  const auto [start, count] = page_bounds(meetings.size(), offset, limit);
  // Copied, not moved: the index's snapshots are shared and immutable.
  for (std::size_t i = start; i < start + count; ++i) page.records.push_back(meetings[i]->record);
  if (start + count < page.total_count) page.next_offset = start + count;
  return page;
}

json::Value page_value(const Page& page) {
  // Read once, so that every row of the page is built from the same folder list.
  const auto folder_list = folders::list();
  Value rows = Value::array();
  for (const auto& record : page.records) rows.push_back(meeting_row(record, folder_list));
  return {{"meetings", std::move(rows)},
          {"next_offset", page.next_offset ? Value(*page.next_offset) : Value(nullptr)},
          {"total_count", page.total_count}};
}

// The trimmed id is used for loading, while the messages quote the id as the caller wrote it.
Result<session::SessionRecord> lookup_meeting(std::string_view meeting_id) {
  std::string_view id = unicode::trim(meeting_id);
  if (!has_path_separator(id)) {
    auto record = session::load_record(id);
    if (record) return std::move(*record);
    // A record that exists but cannot be read now (no descriptor left, a
    // denied read) is not a missing meeting.
    if (session::load_error(id, record.error()) != session::not_found_error(id))
      return fail("Meeting '" + std::string(meeting_id) + "' could not be read: " + record.error().full());
  }
  return fail("Meeting '" + std::string(meeting_id) + "' not found.");
}

// Each speaker once, in order of first appearance.
std::vector<std::string> speaker_list(const std::vector<session::Segment>& segments) {
  std::vector<std::string> speakers;
  for (const auto& s : segments)
    if (std::find(speakers.begin(), speakers.end(), s.speaker) == speakers.end()) speakers.push_back(s.speaker);
  return speakers;
}

// Out-of-range values are pulled to the nearest bound, not refused: for the listing's limit, 0
// becomes 1, 500 becomes 200 and an absent value 50. Requires low <= high.
std::uint64_t effective_count(std::optional<std::uint64_t> value, std::uint64_t fallback, std::uint64_t low,
                              std::uint64_t high) {
  return std::clamp(value.value_or(fallback), low, high);
}

// One invalid sequence empties the whole text. The library index reads notes through this too, so
// search and details see the same text.
std::string readable_text(std::string text) {
  if (!unicode::is_valid_utf8(text)) return {};
  return text;
}

Result<json::Value> list_meetings(const AppHandle&, const ListMeetingsParams& params) {
  MeetingFilter filter;
  filter.folder_id = params.folder_id;
  // Either explicit date makes time_range ignored.
  if (params.from_date || params.to_date) {
    filter.from_date = SV_TRY(date_bound(params.from_date));
    filter.to_date = SV_TRY(date_bound(params.to_date));
  } else if (params.time_range) {
    std::tie(filter.from_date, filter.to_date) = time_range_bounds(*params.time_range, local_today());
  }
  // Filtered before paging, so total_count counts the matches and offsets refer to the filtered
  // list.
  auto page = paginate(filter_meetings(filter), params.offset.value_or(0), effective_count(params.limit, 50, 1, 200));
  return page_value(page);
}

Result<json::Value> get_meetings(const AppHandle&, const GetMeetingsParams& params) {
  if (params.meeting_ids.empty() || params.meeting_ids.size() > kMaxMeetingIds)
    return fail("Pass between 1 and " + std::to_string(kMaxMeetingIds) + " meeting_ids.");
  Value meetings = Value::array();
  Value not_found = Value::array();
  for (const auto& entry : params.meeting_ids) {
    std::string_view id = unicode::trim(entry);
    // The empty failure text is never shown: any failure puts the id in not_found, spelled as it
    // was passed, and the other ids are still answered.
    auto detail = has_path_separator(id) ? Result<session::SessionDetail>(fail("")) : session::load_detail(id);
    if (!detail) {
      not_found.push_back(entry);
      continue;
    }
    const auto& r = detail->record;
    Value m = meeting_row(r);
    m["error"] = optional_text(r.error);
    m["private_notes"] = readable_text(detail->private_notes);
    m["progress"] = r.progress;
    m["segment_count"] = detail->segments.size();
    m["speakers"] = speaker_list(detail->segments);
    m["summary"] = optional_text(r.summary);
    m["summary_backend"] = optional_text(r.summary_backend);
    meetings.push_back(std::move(m));
  }
  return Value{{"meetings", std::move(meetings)}, {"not_found", std::move(not_found)}};
}

Result<json::Value> get_meeting_transcript(const AppHandle&, const GetTranscriptParams& params) {
  auto record = SV_TRY(lookup_meeting(params.meeting_id));
  auto segments = session::load_segments(record.id);
  // No segments is an answer, not a failure: "pending" while the meeting is recorded or processed,
  // else "none", along with the record's progress and error.
  if (segments.empty()) {
    bool pending =
        record.state == session::SessionState::Recording || record.state == session::SessionState::Processing;
    return Value{{"error", optional_text(record.error)},
                 {"meeting_id", record.id},
                 {"progress", record.progress},
                 {"transcript", nullptr},
                 {"transcript_status", pending ? "pending" : "none"}};
  }
  const std::size_t total = segments.size();
  // Offsets count segments, not characters. One past the end is capped to total, which gives an
  // empty page with no next_offset.
  const auto offset = static_cast<std::size_t>(std::min<std::uint64_t>(params.offset.value_or(0), total));
  const std::uint64_t max_chars = effective_count(params.max_chars, 40000, 1000, 80000);
  const bool timestamps = params.include_timestamps.value_or(true);

  std::string page;
  std::uint64_t page_chars = 0;
  std::size_t stop = offset;
  for (; stop < total; ++stop) {
    std::string line = transcript_line(segments[stop], timestamps);
    const std::uint64_t line_chars = unicode::code_point_count(line);
    // The first line is taken whatever its length, so every page before the end advances. With
    // max_chars 1000 and lines of 600, 300 and 200 code points, the page stops after two, at 900.
    if (!page.empty() && page_chars + line_chars > max_chars) break;
    page += line;
    page_chars += line_chars;
  }
  const bool truncated = stop < total;
  return Value{{"meeting_id", record.id},
               {"next_offset", truncated ? Value(stop) : Value(nullptr)},
               {"offset", offset},
               {"title", record.title},
               {"total_segments", total},
               {"transcript", std::move(page)},
               {"truncated", truncated}};
}

}  // namespace sorvalen::mcp::tools
