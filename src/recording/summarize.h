// Summaries: a meeting note asked of the service's chat-completion endpoint
// on request (the `summarize_session` command and the agents' summary tool),
// and the one chat call that the agents' question tool shares.
//
// Making a summary (commands::run_summary) reads the plain-text transcript,
// applies the word corrections, puts the known participants in front, and
// sends it in one request when it is at most kMaxPromptBytes long; a longer
// text is cut at line feeds into chunks of at most kMaxPromptBytes (line
// lengths plus one), each chunk gets an extract request, one after another,
// and a combining request makes the note from the extracts. The answer's
// "TITULO:" line becomes the record's title; the rest is the note, stored in
// the record's `summary` and in notes/{id}.md.
//
// Guards and locks: SessionManager::summarizing holds the id while the
// summary runs (a second summary of the same session is refused); the set is
// changed under SessionManager::mutex, which is never held across file work
// or a request. The summary is added to the record as it is when the answer
// comes, in one load-change-save with the note file under the session's
// store lock (store/session_lock.h): a rename, the worker's save or a change
// the sync pulled meanwhile is never undone, and a meeting deleted meanwhile
// is not brought back. The sync merges changes pulled for a meeting being
// summarised at once, and carries out a deletion pulled meanwhile at once.
//
// Threads: everything here blocks (files, up to 180 s per request); call it
// from a command task, an agent tool or a test. Nothing throws.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "recording/session_manager.h"
#include "store/config.h"
#include "store/transcript.h"
#include "transcribe/http.h"

namespace sorvalen::summarize {

// The largest prompt text (transcript with its header) sent in one request;
// also the most one extract chunk holds.
inline constexpr std::size_t kMaxPromptBytes = 200'000;
// The chat client's limit for one whole request.
inline constexpr long kChatTimeoutS = 180;
// The label of the chat endpoint in error texts.
inline constexpr std::string_view kApiLabel = "sorvalen API";

// The prompt templates, byte for byte. Placeholders: "{format}" and
// "{transcript}" (single request), "{n}", "{total}", "{chunk}" (extract),
// "{format}" and "{extracts}" (combining).
extern const std::string_view SINGLE_PROMPT_TEMPLATE;
extern const std::string_view FORMAT_INSTRUCTIONS;
extern const std::string_view EXTRACT_PROMPT_TEMPLATE;
extern const std::string_view COMBINE_PROMPT_TEMPLATE;

// How a chat call reaches the service. The defaults are the real ones: a
// libcurl client of its own with kChatTimeoutS (built per call), and waits
// that sleep the calling thread. Tests put a scripted transport or a
// recording sleep in their place.
struct ChatOptions {
  std::shared_ptr<base::http::Transport> transport;
  transcribe::http::SleepFn sleep = transcribe::http::real_sleep;
};

// One chat-completion request with up to three attempts: POST
// {service}/v1/chat/completions, bearer token of `config`, body
// {"messages": [{"role": "user", "content": prompt}]}. Returns the first
// choice's message content, trimmed. A send that fails before an answer is
// retried after 2 s, then 4 s; a rate limit (HTTP 429, or a body whose
// error.code is 429) after 3 s, then 6 s; every other bad answer ends the
// call at once. The error's message is the whole text to show:
//   signed out                 account::kSignedOutMessage
//   no answer after 3 sends    "sorvalen API: falha após 3 tentativas - {client error}"
//                              ("failed after 3 attempts" in English)
//   body not read whole        "sorvalen API: body: {client error}"
//   body not JSON              "sorvalen API: HTTP {status} {reason} - {first 300 characters}"
//   status not 2xx             "sorvalen API: {error.message}" or "sorvalen API: HTTP {status} {reason}"
//   no text in choices[0]      "sorvalen API: resposta inesperada - {body as compact JSON}"
// Keeps no state between calls; thread-safe.
[[nodiscard]] Result<std::string> chat_completion(const config::Config& config, std::string_view prompt,
                                                  const ChatOptions& options = {});

// "503 Service Unavailable"; a number without a standard phrase gets
// "<unknown status code>" after it.
std::string status_text(long status);

// The answer trimmed and, when it starts with three backquotes, without its
// first line and without three closing backquotes at its end.
std::string strip_code_fence(std::string_view answer);

struct TitleSplit {
  std::optional<std::string> title;
  std::string note;

  friend bool operator==(const TitleSplit&, const TitleSplit&) = default;
};
// A first line labelled "TITULO:" (any letter case, "#", "*" and "_" around
// it ignored) gives the title; the note is what follows it. Without such a
// line there is no title and the note is the text as received. Only the
// unaccented label counts ("TÍTULO:" is not one).
TitleSplit split_title(std::string_view answer);

// The prompt text cut into request chunks (see the header comment); a text of
// at most kMaxPromptBytes is one chunk.
std::vector<std::string> split_chunks(std::string_view text);

// The prompts, placeholders filled in the order stated above.
std::string single_prompt(std::string_view text);
std::string extract_prompt(std::size_t n, std::size_t total, std::string_view chunk);
std::string combine_prompt(const std::vector<std::string>& extracts);

// The note file's bytes: "# {title}\n\n> {date} · {minutes} min · gravado com
// sorvalen\n\n{note trimmed}\n". The date is the id's local time as
// "dd/mm/YYYY às HH:MM" (the id itself when it is not a time); the minutes
// are duration_seconds / 60 rounded half away from zero, at least 1.
std::string note_file_text(const session::SessionRecord& record, std::string_view note);

}  // namespace sorvalen::summarize

namespace sorvalen::commands {

// Makes and stores the summary of one session and returns its detail.
// Refused before any request (texts by UI_ENGLISH): a record that does not
// exist ("Sessão '{}' não encontrada."), a missing or blank transcript ("Esta
// sessão não tem transcrição para resumir."), a summary of the same session
// already running ("Já existe um resumo em andamento para esta sessão.").
// Every chat failure comes back with the chat call's text and changes
// nothing; so does a blank answer (no title and no note), as "sorvalen API:
// resposta vazia" ("sorvalen API: empty answer"). On success the record gets
// the new title (when the answer has one), `summary`, `has_summary` (note not
// empty) and `summary_backend` null; notes/{id}.md is written when the note
// is not empty (an older note file is otherwise left as it is); then
// `wake_sync` is called. A meeting deleted while the summary ran gets
// nothing and answers "Sessão '{}' não encontrada.". Emits no event. Blocking.
[[nodiscard]] tl::expected<session::SessionDetail, std::string> run_summary(
    std::string_view id, const config::Config& config, recording::SessionManager& manager,
    const std::function<void()>& wake_sync, const summarize::ChatOptions& options = {});

// Takes the id out of SessionManager::summarizing (under its mutex).
void release_summary_guard(std::string_view id, recording::SessionManager& manager);

}  // namespace sorvalen::commands
