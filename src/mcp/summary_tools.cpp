/*
 * Builds the answers of two agent tools that rely on a chat service. One resolves the meeting, has
 * its summary made and reports the record as it then stands. The other picks meetings (those
 * named, or those with a summary or private notes), joins their blocks into a context capped by
 * characters, fills the prompt template and returns the service's answer with the ids it used.
 * Failures come back as error results, while a notes or transcript file that cannot be read is
 * left out of the context.
 */
#include "mcp/summary_tools.h"

#include <vector>

#include "base/paths.h"
#include "base/unicode.h"
#include "mcp/meetings.h"
#include "recording/summarize.h"
#include "store/folders.h"
#include "store/transcript.h"
#include "transcribe/http.h"

namespace sorvalen::mcp::tools {

// query_prompt looks for the two placeholders by this exact spelling and skips 9 or 10 bytes past
// them, so renaming one means changing both the search and the length there.
const std::string_view QUERY_PROMPT_TEMPLATE =
    "You answer questions about the user's recorded work meetings.\n"
    "\n"
    "Use only the meeting material below. Answer in the same language as the question. After each claim, cite the "
    "meeting it came from as [meeting_id]. If the material does not answer the question, say so instead of "
    "guessing.\n"
    "\n"
    "--- MEETINGS ---\n"
    "{context}\n"
    "--- END ---\n"
    "\n"
    "Question: {question}\n";

namespace {

bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

// A text file's content when it can be read and is UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = paths::read_file(path);
  // A file that is not UTF-8 counts as absent, so its bytes never reach the prompt.
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool has_private_notes(std::string_view id) {
  auto notes = read_text(session::private_notes_path(id));
  return notes && !is_blank(*notes);
}

}  // namespace

Result<json::Value> generate_summary(const AppHandle& app, const MeetingIdParams& params) {
  const session::SessionRecord record = SV_TRY(lookup_meeting(params.meeting_id));
  if (!app.sessions || !app.config) return fail("summaries are not available in this process.");
  // Uses the stored record's id, since the one in `params` may carry blanks around it.
  auto detail = commands::run_summary(record.id, *app.config, *app.sessions, app.wake_sync);
  if (!detail) return fail(detail.error());
  commands::emit_session_changed(record.id);
  const session::SessionRecord& after = detail->record;
  return json::Value{{"meeting_id", after.id},
                     {"summary", after.summary ? json::Value(*after.summary) : json::Value(nullptr)},
                     {"title", after.title}};
}

Result<std::optional<session::SessionRecord>> next_requested_meeting(std::span<const std::string>& remaining) {
  if (remaining.empty()) return std::optional<session::SessionRecord>();
  const std::string& id = remaining.front();
  // `id` still refers to the caller's string, which the span only views; that storage must outlive
  // the loop.
  remaining = remaining.subspan(1);
  return std::optional<session::SessionRecord>(SV_TRY(lookup_meeting(id)));
}

std::string meeting_block(const session::SessionRecord& record, bool with_transcript) {
  std::string block = "## [" + record.id + "] " + record.title + " (" + meeting_date(record.id).value_or("") + ")\n";
  if (auto participants = session::read_participants(record.id); participants && !participants->roster.empty()) {
    std::string names;
    for (const std::string& name : participants->roster) names += (names.empty() ? "" : ", ") + name;
    block += "Participants: " + names + "\n";
  }
  if (record.summary && !is_blank(*record.summary)) block += "\n### Summary\n" + *record.summary + "\n";
  if (auto notes = read_text(session::private_notes_path(record.id)); notes && !is_blank(*notes)) {
    block += "\n### Private notes\n" + *notes + "\n";
  }
  if (with_transcript) {
    if (auto transcript = read_text(session::transcript_text_path(record.id))) {
      block += "\n### Transcript\n" + *transcript + "\n";
    }
  }
  return block;
}

std::string query_prompt(std::string_view context, std::string_view question) {
  // One pass over the template: the filled-in texts are never searched again.
  std::string out;
  std::string_view rest = QUERY_PROMPT_TEMPLATE;
  for (;;) {
    const std::size_t at_context = rest.find("{context}");
    const std::size_t at_question = rest.find("{question}");
    // npos is the largest size_t, so min picks the placeholder that is still there and gives npos
    // only when both are gone.
    const std::size_t at = std::min(at_context, at_question);
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    const bool is_context = at == at_context;
    out.append(is_context ? context : question);
    rest.remove_prefix(at + (is_context ? 9 : 10));
  }
  out.append(rest);
  return out;
}

Result<json::Value> query_meetings(const AppHandle& app, const QueryMeetingsParams& params) {
  if (is_blank(params.query)) return fail("query cannot be empty.");

  std::vector<session::SessionRecord> selected;
  bool with_transcripts = false;
  // An empty list counts as no list: meetings are then chosen by their material and go in without
  // transcripts.
  if (params.meeting_ids && !params.meeting_ids->empty()) {
    if (params.meeting_ids->size() > kQueryMaxMeetingIds) {
      return fail("Pass at most " + std::to_string(kQueryMaxMeetingIds) + " meeting_ids.");
    }
    std::span<const std::string> remaining(*params.meeting_ids);
    while (auto next = SV_TRY(next_requested_meeting(remaining))) selected.push_back(std::move(*next));
    with_transcripts = true;
  } else {
    for (session::SessionRecord& record : session::list_records()) {
      // The flag is tested first, which spares reading the notes file of a meeting that has a
      // summary.
      if (record.has_summary || has_private_notes(record.id)) selected.push_back(std::move(record));
    }
  }

  std::string context;
  std::size_t count = 0;  // characters of `context`
  json::Value used = json::Value::array();
  for (const session::SessionRecord& record : selected) {
    if (count >= QUERY_CONTEXT_MAX_CHARS) break;
    // Cuts the block to the room left. With 149,990 characters used, a 500-character block gives
    // 10, the count becomes 150,001 with the line feed, and the next round stops.
    const std::string part = transcribe::http::first_chars(meeting_block(record, with_transcripts),
                                                           QUERY_CONTEXT_MAX_CHARS - count);
    context += part;
    context += '\n';
    count += unicode::code_point_count(part) + 1;
    // A meeting whose block was cut is listed too.
    used.push_back(record.id);
  }
  // Reached only when no ids were given: named meetings are never an empty selection, and the
  // first meeting selected is always listed.
  if (used.empty()) return fail("No meeting has a summary or private notes to answer from yet.");

  if (!app.config) return fail("query_meetings is not available in this process.");
  const std::string answer = SV_TRY(summarize::chat_completion(*app.config, query_prompt(context, params.query)));
  return json::Value{{"answer", summarize::strip_code_fence(answer)}, {"meetings_used", std::move(used)}};
}

}  // namespace sorvalen::mcp::tools
