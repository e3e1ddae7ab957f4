/*
 * Turns a session's transcript into a titled markdown note through a chat completion service and
 * stores it in the session's record and note file. A text that fits the prompt limit goes out in
 * one request; a longer one is cut at line ends, each piece is condensed on its own, and a last
 * request merges the extracts. The answer is then freed of a code fence, split into title and
 * note, and saved under the session's store lock. A set in the session manager admits one summary
 * per session at a time, and no lock is held during the requests.
 */
#include "recording/summarize.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "base/paths.h"
#include "base/texts.h"
#include "base/unicode.h"
#include "recording/control.h"
#include "store/account.h"
#include "store/session_lock.h"
#include "transcribe/corrections.h"

namespace sorvalen::summarize {

// `{format}` and `{transcript}` are plain text markers that single_prompt() replaces; renaming one
// here without changing it there would send the marker itself to the service.
const std::string_view SINGLE_PROMPT_TEMPLATE = R"TPL(Você escreve notas de reuniões de trabalho, para quem participou relembrar o que importa e agir depois.

A partir da transcrição abaixo (com locutores e horários), responda assim:

{format}

--- TRANSCRIÇÃO ---
{transcript}
--- FIM ---
)TPL";

// The first line asked for here is what split_title() looks for: the label "TITULO:" without an
// accent. Change the two together, or titles will stay inside the notes.
const std::string_view FORMAT_INSTRUCTIONS = R"TPL(Escreva o título e a nota inteira no idioma predominante da transcrição, inclusive os nomes das seções. As instruções abaixo estão em português, mas o idioma da nota é o da conversa.

A PRIMEIRA linha deve ser exatamente "TITULO: " seguido de um título curto e específico (3 a 9 palavras, sem aspas, sem ponto final) com o assunto principal e, quando fizer sentido, com quem foi a reunião. Ex.: "Cronograma e budget do PMO com Oderico".

Nas linhas seguintes, a nota em markdown:

- Organize por assunto, não em ordem cronológica. Crie de 2 a 7 seções "## " com nomes específicos tirados da conversa (ex.: "## Budget e taxa-hora"). Nunca use títulos genéricos como "Resumo", "Pontos discutidos" ou "Decisões".
- Ordene as seções por importância: o assunto que ocupou mais tempo ou gerou decisões vem primeiro. Contexto administrativo (contratos, agenda, quem faltou) vai por último.
- Cubra todos os assuntos com peso na conversa, inclusive discussões técnicas longas. Não troque um assunto inteiro por uma linha vaga.
- Dentro de cada seção, bullets curtos e diretos, em frases nominais. Use sub-bullets para detalhes, exemplos, motivos e ressalvas.
- Preserve o concreto: nomes, números, medidas, valores, datas, prazos, prioridades, sistemas e ferramentas citados. Prefira "proposta de R$ 12M" a "proposta de alto valor" e "faixa de 25 m" a "faixa de cobertura".
- Deixe explícito, dentro do assunto, o que foi decidido, priorizado, descartado (e por quê) ou ficou em aberto.
- Não afirme que algo já existe, foi feito ou está implementado sem que a conversa diga isso claramente.
- Atribua posições e opiniões a quem as disse quando isso importa ("Oderico prefere...").
- Na transcrição, "Você" é quem gravou a reunião e "Outros" é o áudio dos demais participantes misturado (pode ser mais de uma pessoa). Nunca escreva "Outros" na nota; use o nome da pessoa quando a conversa permitir identificá-la, ou omita.
- Ignore conversa social, piadas, problemas de áudio e assuntos pessoais sem relação com o trabalho.
- Reunião curta rende nota curta. Não encha linguiça.

Termine sempre com a seção "## Próximos passos" (numa nota em inglês, "## Next steps"), uma entrada por ação, neste formato:

- **Ação no imperativo** (Nome)

Uma linha de contexto: prazo, dependência ou motivo.

- **Ação sem dono definido na conversa**

Uma linha de contexto.

Os parênteses com nome só aparecem quando a conversa diz quem vai fazer. Sem dono, a linha termina no negrito, sem parênteses (nada de "não especificado", "a definir" ou similar). Se não houver ações, escreva "Nenhum próximo passo definido." (em inglês, "No next steps defined.")

Seja fiel ao material: não invente nomes, números, decisões nem responsáveis. A transcrição automática tem erros de reconhecimento; quando um termo estiver claramente errado, use a forma correta pelo contexto.)TPL";

// Asks for bare bullets with no title or headings, because the answer is only material for the
// combining prompt and is never shown to split_title().
const std::string_view EXTRACT_PROMPT_TEMPLATE = R"TPL(Você está analisando UM TRECHO de uma reunião de trabalho. Escreva os bullets no idioma predominante do trecho.

A partir do trecho abaixo (com locutores e horários), liste em bullets simples:
- assuntos discutidos NESTE TRECHO, com os detalhes concretos (nomes, números, valores, datas, sistemas)
- o que foi decidido, descartado ou ficou em aberto NESTE TRECHO (se houver)
- ações combinadas NESTE TRECHO, com responsável e prazo quando ditos (se houver)

Apenas bullets começando com "-". Sem cabeçalhos markdown. Ignore conversa social e problemas de áudio. Seja fiel ao trecho, não invente, não adicione informação de outros trechos.

--- TRECHO {n} de {total} ---
{chunk}
--- FIM ---
)TPL";

// Carries the same format instructions as the single prompt, so that the final answer has the same
// shape whichever way the note was made.
const std::string_view COMBINE_PROMPT_TEMPLATE = R"TPL(Você recebe vários extratos parciais de uma reunião de trabalho. Cada extrato cobre um pedaço diferente da reunião. Combine tudo em UMA nota única, unindo assuntos que aparecem em mais de um extrato.

{format}

--- EXTRATOS PARCIAIS ---
{extracts}
--- FIM ---
)TPL";

namespace {

// Total tries, the first included. Failed sends and rate-limited answers draw on the same count.
constexpr uint32_t kChatAttempts = 3;

// Cuts white space at the front only, finding the start by pointer distance; this relies on
// unicode::trim returning a view into the text it was given. "  a b " becomes "a b ".
std::string_view trim_start(std::string_view text) {
  std::string_view t = unicode::trim(text);
  if (t.empty()) return {};
  return text.substr(static_cast<std::size_t>(t.data() - text.data()));
}

// The counterpart for the end: the offset of the trimmed view plus its length gives the new size,
// so "  a b " becomes "  a b".
std::string_view trim_end(std::string_view text) {
  std::string_view t = unicode::trim(text);
  if (t.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(t.data() - text.data()) + t.size());
}

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Every occurrence of `key` replaced by `value`, in one pass over `text`.
std::string replace_all(std::string_view text, std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = text.find(key, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(value);
    // Continues behind the match in the source text, so a marker inside `value` is not replaced in
    // turn. `key` must not be empty, or the position would never advance.
    at = found + key.size();
  }
  out.append(text.substr(at));
  return out;
}

// Null for a status outside the table; status_text() puts its own wording in that place.
const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

Error api_error(std::string_view detail) { return Error(std::string(kApiLabel) + ": " + std::string(detail)); }

// Gives null for a non-object as well as for an absent key, so callers can walk an answer of
// unknown shape step by step without an exception. The pointer leads into `value` and lives no
// longer than it.
const json::Value* member(const json::Value& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The limit can be reported by the HTTP status or by an integer `error.code` in the body, the
// latter even under another status. A code given as a string does not count.
bool is_rate_limited(long status, const json::Value& body) {
  if (status == 429) return true;
  const json::Value* error = member(body, "error");
  const json::Value* code = error ? member(*error, "code") : nullptr;
  return code && code->is_number_integer() && code->get<int64_t>() == 429;
}

// Prefers the service's own message; a 503 without one reads "HTTP 503 Service Unavailable".
std::string error_detail(long status, const json::Value& body) {
  const json::Value* error = member(body, "error");
  const json::Value* message = error ? member(*error, "message") : nullptr;
  if (message && message->is_string()) return message->get<std::string>();
  return "HTTP " + status_text(status);
}

// Reads the first choice only. None means the answer has another shape, while an empty string is a
// well-formed answer without text, which run_summary() turns down later.
std::optional<std::string> answer_text(const json::Value& body) {
  const json::Value* choices = member(body, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  const json::Value* message = member(choices->front(), "message");
  const json::Value* content = message ? member(*message, "content") : nullptr;
  if (!content || !content->is_string()) return std::nullopt;
  return std::string(unicode::trim(content->get_ref<const std::string&>()));
}

}  // namespace

// 404 gives "404 Not Found"; a status without a known phrase, such as 599, gives "599 <unknown
// status code>".
std::string status_text(long status) {
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

// Sends one prompt and returns the trimmed answer text. Without an account token nothing is sent.
// Failed sends and rate limits are tried again while attempts remain; every other failure ends the
// call at once. It blocks for the requests and the pauses between them.
Result<std::string> chat_completion(const config::Config& config, std::string_view prompt,
                                    const ChatOptions& options) {
  auto token = account::require_token(config);
  if (!token) return fail(std::move(token).error());
  std::shared_ptr<base::http::Transport> transport =
      options.transport ? options.transport : base::http::make_curl_client(kChatTimeoutS);
  // An empty function means no pauses: the retries then follow each other directly.
  const transcribe::http::SleepFn& sleep = options.sleep;

  base::http::Request request;
  request.method = "POST";
  request.url = base::http::service_url() + "/v1/chat/completions";
  request.headers = {{"Authorization", "Bearer " + *token}, {"content-type", "application/json"}};
  json::Value message = json::Value::object();
  message["role"] = "user";
  message["content"] = std::string(prompt);
  json::Value body = json::Value::object();
  // The prompt is the only message. No earlier exchange goes with it, so each prompt has to
  // contain everything its answer depends on.
  body["messages"] = json::Value::array({std::move(message)});
  request.body = json::compact(body);

  std::string last_error;
  for (uint32_t attempt = 0; attempt < kChatAttempts; ++attempt) {
    auto sent = transport->send(request);
    if (!sent) {
      last_error = sent.error().full();
      // Waits only when another attempt follows; after the last one the error is returned without
      // delay.
      if (attempt + 1 < kChatAttempts) {
        if (sleep) transcribe::http::backoff_sleep(attempt, sleep);
        continue;
      }
      // Every send failed: say so (never a rate limit, which no answer said).
      const std::string count = std::to_string(kChatAttempts);
      return fail(api_error(std::string(texts::pick("falha após " + count + " tentativas - ",
                                                    "failed after " + count + " attempts - ")) +
                            last_error));
    }
    const base::http::Response& response = *sent;
    // The response arrived but its body could not be read in full. This is not sent again.
    if (response.body_error) return fail(api_error("body: " + response.body_error->full()));
    // Parsed before the status is judged, because both the rate limit test and the error text look
    // into the body.
    auto parsed = json::parse_strict(response.body, json::DuplicateKeys::KeepLast);
    if (!parsed) {
      // Quotes at most 300 characters, so that a long error page does not fill the message.
      return fail(api_error("HTTP " + status_text(response.status) + " - " +
                            transcribe::http::first_chars(response.body, 300)));
    }
    // Pauses 3 s after the first limited answer and 6 s after the second. A third falls through:
    // HTTP 429 fails the status test below, while a 2xx whose body carries the code goes on to
    // answer_text().
    if (is_rate_limited(response.status, *parsed) && attempt + 1 < kChatAttempts) {
      if (sleep) sleep(transcribe::http::Seconds(3.0 * attempt + 3.0));
      continue;
    }
    if (response.status < 200 || response.status > 299) return fail(api_error(error_detail(response.status, *parsed)));
    if (auto text = answer_text(*parsed)) return std::move(*text);
    // A success status without the expected text: the whole body goes into the error, since
    // nothing else tells what came back.
    return fail(Error("sorvalen API: resposta inesperada - " + json::compact(*parsed)));
  }
  return fail(api_error("HTTP " + status_text(429)));  // not reached: the last attempt always returns
}

// Unwraps an answer that is fenced as a whole: "```markdown", a note and "```" on three lines
// leave the note. It has to run before split_title(), which would otherwise take the fence for the
// title line. Fences further inside the text stay.
std::string strip_code_fence(std::string_view answer) {
  std::string_view text = unicode::trim(answer);
  if (!starts_with(text, "```")) return std::string(text);
  const std::size_t line_end = text.find('\n');
  // A fence with nothing after its first line holds no content, so the result is empty and counts
  // as a blank answer.
  if (line_end == std::string_view::npos) return {};
  text = trim_end(text.substr(line_end + 1));
  // The closing fence is optional, so an answer cut off before it still keeps its text.
  if (text.size() >= 3 && text.substr(text.size() - 3) == "```") text = trim_end(text.substr(0, text.size() - 3));
  return std::string(text);
}

// Takes the title from the first non-blank line if it carries the label, allowing for markdown
// around it. `**TITULO: "Budget"**`, then `---`, then `## A` gives the title `Budget` and the note
// `## A`.
TitleSplit split_title(std::string_view answer) {
  const std::string_view text = trim_start(answer);
  const std::size_t line_end = text.find('\n');
  // Without a line break `line_end` is npos and substr takes the whole text, so a title-only
  // answer works too.
  std::string_view label = unicode::trim(text.substr(0, line_end));
  while (!label.empty() && (label.front() == '#' || label.front() == '*' || label.front() == '_'))
    label.remove_prefix(1);
  while (!label.empty() && (label.back() == '#' || label.back() == '*' || label.back() == '_')) label.remove_suffix(1);
  label = unicode::trim(label);
  // No label: the answer is returned unchanged as the note, and the missing title tells
  // store_summary() to keep the record's own.
  if (!starts_with(unicode::to_upper(label), "TITULO:")) return {std::nullopt, std::string(answer)};

  // The colon is searched in the original label, not the upper-cased copy, whose byte positions
  // may differ. The first colon ends the label, so "TITULO: PMO: budget" keeps "PMO: budget".
  std::string_view title = unicode::trim(label.substr(label.find(':') + 1));
  while (!title.empty() && (title.front() == '"' || title.front() == '*')) title.remove_prefix(1);
  while (!title.empty() && (title.back() == '"' || title.back() == '*')) title.remove_suffix(1);
  title = unicode::trim(title);

  std::string_view note = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
  note = trim_start(note);
  // Drops one horizontal rule placed between title and note.
  if (starts_with(note, "---")) note.remove_prefix(3);
  note = unicode::trim(note);
  TitleSplit out;
  // A label with nothing behind it leaves the title unset, so that an empty one never replaces the
  // record's title.
  if (!title.empty()) out.title = std::string(title);
  out.note = std::string(note);
  return out;
}

// Fills each chunk with whole lines up to the byte limit, so no line or character is cut. With a
// limit of 10, the lines "aaaa", "bbbb" and "cc" cost 5, 5 and 3 with their line breaks and give
// "aaaa\nbbbb" and "cc". Joining the chunks with line breaks restores the text.
std::vector<std::string> split_chunks(std::string_view text) {
  if (text.size() <= kMaxPromptBytes) return {std::string(text)};
  std::vector<std::string> chunks;
  std::string current;
  // Needed beside `current`, because a chunk holding one blank line is an empty string too and
  // must still get its line break.
  bool holds_line = false;
  std::size_t count = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const std::size_t cost = line.size() + 1;
    // Requires a held line, so a line longer than the limit becomes a chunk of its own, over the
    // limit, instead of pushing out an empty chunk first.
    if (count + cost > kMaxPromptBytes && holds_line) {
      chunks.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before it is filled again.
      current.clear();
      holds_line = false;
      count = 0;
    }
    if (holds_line) current.push_back('\n');
    current.append(line);
    holds_line = true;
    count += cost;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  chunks.push_back(std::move(current));
  return chunks;
}

// The transcript goes in last: a "{format}" spoken or written in it then stays as it is.
std::string single_prompt(std::string_view text) {
  return replace_all(replace_all(SINGLE_PROMPT_TEMPLATE, "{format}", FORMAT_INSTRUCTIONS), "{transcript}", text);
}

// `n` counts from 1. The chunk is inserted last, so that text in it that looks like a marker is
// not replaced.
std::string extract_prompt(std::size_t n, std::size_t total, std::string_view chunk) {
  return replace_all(
      replace_all(replace_all(EXTRACT_PROMPT_TEMPLATE, "{n}", std::to_string(n)), "{total}", std::to_string(total)),
      "{chunk}", chunk);
}

std::string combine_prompt(const std::vector<std::string>& extracts) {
  std::string joined;
  for (std::size_t k = 0; k < extracts.size(); ++k) {
    if (k > 0) joined += "\n\n";
    // Numbers the extracts in meeting order, which gives the service the sequence of the parts.
    joined += "### Trecho " + std::to_string(k + 1) + "\n" + extracts[k];
  }
  return replace_all(replace_all(COMBINE_PROMPT_TEMPLATE, "{format}", FORMAT_INSTRUCTIONS), "{extracts}", joined);
}

// Builds the note file: a title heading, a quoted line with date and length, then the trimmed
// note. The title comes from the record, so a new title must be set there first.
std::string note_file_text(const session::SessionRecord& record, std::string_view note) {
  // The id stands in for the date when no time can be parsed from it or formatted.
  std::string date = record.id;
  if (auto time = commands::parse_session_time(record.id)) {
    char buffer[64];
    if (std::strftime(buffer, sizeof buffer, "%d/%m/%Y às %H:%M", &*time) > 0) date = buffer;
  }
  const double minutes = std::round(record.duration_seconds / 60.0);  // halves away from zero
  // Shows at least one minute: 0 s and 89 s give 1, 90 s rounds to 2. A non-finite duration stays
  // at 1, and the cap at 1e15 keeps the conversion to an integer within range.
  long long whole = 1;
  if (std::isfinite(minutes) && minutes > 1) whole = static_cast<long long>(std::min(minutes, 1e15));
  return "# " + record.title + "\n\n> " + date + " · " + std::to_string(whole) + " min · gravado com sorvalen\n\n" +
         std::string(unicode::trim(note)) + "\n";
}

}  // namespace sorvalen::summarize

namespace sorvalen::commands {
namespace {

std::string no_transcript_text() {
  return std::string(texts::pick("Esta sessão não tem transcrição para resumir.",
                                 "This session has no transcript to summarize."));
}

std::string empty_answer_text() {
  return std::string(summarize::kApiLabel) + ": " + std::string(texts::pick("resposta vazia", "empty answer"));
}

// The transcript with the word corrections applied; none when it is missing,
// unreadable, not UTF-8 or blank.
std::optional<std::string> corrected_transcript(std::string_view id) {
  // Validity is tested before trimming, and the corrections are loaded anew on each run, so edits
  // to them reach the next summary.
  auto text = paths::read_file(session::transcript_text_path(id));
  if (!text || !unicode::is_valid_utf8(*text) || unicode::trim(*text).empty()) return std::nullopt;
  return transcribe::apply_corrections(*text, transcribe::load_corrections());
}

// Puts the known names ahead of the transcript to help the service name speakers. Participants
// that cannot be read are no error; the transcript then goes alone. The line counts towards the
// prompt limit and, in a split text, stands in the first chunk.
std::string prompt_text(std::string_view id, std::string transcript) {
  auto participants = session::read_participants(id);
  if (!participants || participants->roster.empty()) return transcript;
  std::string names;
  for (const std::string& name : participants->roster) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return "Participantes: " + names + "\n\n" + transcript;
}

// The raw note: one request, or one extract request per chunk and a combining one.
Result<std::string> ask_for_note(const config::Config& config, const std::string& text,
                                 const summarize::ChatOptions& options) {
  const std::vector<std::string> chunks = summarize::split_chunks(text);
  // One chunk needs one request; three chunks need four, made one after the other.
  if (chunks.size() == 1) return summarize::chat_completion(config, summarize::single_prompt(chunks.front()), options);
  std::vector<std::string> extracts;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // SV_TRY leaves at the first failed extract, so a note is never combined from only some of the
    // parts.
    extracts.push_back(
        SV_TRY(summarize::chat_completion(config, summarize::extract_prompt(k + 1, chunks.size(), chunks[k]), options)));
  }
  return summarize::chat_completion(config, summarize::combine_prompt(extracts), options);
}

// Adds the outcome to the record as it is now and writes the note file, in
// one load-change-save under the session's store lock and only while the
// meeting exists: a rename, a worker save or a change pulled by the sync
// while the summary ran is kept, and a meeting deleted meanwhile is not
// brought back. An empty note (an answer that is only a title) writes no
// note file and leaves an older one as it is.
Result<session::SessionRecord> store_summary(std::string_view id, const summarize::TitleSplit& split) {
  // Held until the function returns. The record is loaded only after this, so the save cannot undo
  // a change made by another holder of the lock.
  store::SessionLock lock = store::lock_session(id);
  SV_CHECK(session::require_record(id));
  auto record = SV_TRY(session::load_record(id));
  if (split.title) record.title = *split.title;
  record.summary = split.note;
  // A title-only answer therefore clears the flag and the summary text in the record.
  record.has_summary = !split.note.empty();
  record.summary_backend.reset();
  SV_CHECK(session::save_record(record));
  if (!split.note.empty()) {
    // Written after the record is saved and from its updated title, so the heading matches. If
    // this write fails, the error is returned although the record already holds the summary.
    SV_CHECK(paths::write_atomic(session::summary_note_path(id), summarize::note_file_text(record, split.note)));
  }
  return record;
}

}  // namespace

// Takes `mutex` itself, so the caller must not hold it. Releasing an id that is not in the set
// does nothing.
void release_summary_guard(std::string_view id, recording::SessionManager& manager) {
  std::lock_guard lock(manager.mutex);
  manager.summarizing.erase(std::string(id));
}

// Checks the session and its transcript before claiming the guard, then asks, parses and stores.
// Failures before store_summary() leave the record and note file untouched.
tl::expected<session::SessionDetail, std::string> run_summary(std::string_view id_view, const config::Config& config,
                                                              recording::SessionManager& manager,
                                                              const std::function<void()>& wake_sync,
                                                              const summarize::ChatOptions& options) {
  const std::string id(id_view);
  std::error_code ec;
  // The id's form is tested first, so that only a well-formed one is used to build a path. A
  // status error counts as not found.
  if (!paths::is_session_id(id) || !std::filesystem::exists(std::filesystem::status(session::record_path(id), ec))) {
    return tl::unexpected(session::not_found_error(id).message());
  }
  std::optional<std::string> transcript = corrected_transcript(id);
  if (!transcript) return tl::unexpected(no_transcript_text());
  {
    std::lock_guard lock(manager.mutex);
    // Test and claim are one insert under the lock, so of two simultaneous calls just one goes on.
    // The block ends before the requests, because `mutex` must not be held across them.
    if (!manager.summarizing.insert(id).second) {
      return tl::unexpected(std::string(texts::pick("Já existe um resumo em andamento para esta sessão.",
                                                    "A summary is already in progress for this session.")));
    }
  }
  // Every way out from here takes the id out of the guard set.
  struct Guard {
    recording::SessionManager& manager;
    const std::string& id;
    bool held = true;
    void release() {
      // The exchange makes a second release harmless: the destructor runs after the explicit
      // release too, and must not remove a claim that a newer summary has made meanwhile.
      if (std::exchange(held, false)) release_summary_guard(id, manager);
    }
    ~Guard() { release(); }
  } guard{manager, id};

  auto raw = ask_for_note(config, prompt_text(id, std::move(*transcript)), options);
  if (!raw) return tl::unexpected(raw.error().message());
  const summarize::TitleSplit split = summarize::split_title(summarize::strip_code_fence(*raw));
  // A blank answer ("", white space, an empty code fence) holds neither a
  // title nor a note: storing it would wipe the summary here and, through
  // the sync, everywhere.
  if (!split.title && split.note.empty()) return tl::unexpected(empty_answer_text());

  auto record = store_summary(id, split);
  if (!record) return tl::unexpected(record.error().full());
  // Released before the sync is woken and the detail loaded, so neither finds the session still
  // marked as being summarized.
  guard.release();
  if (wake_sync) wake_sync();
  auto detail = session::load_detail(id);
  // The summary is already stored at this point; an error here only means that the refreshed
  // detail could not be read.
  if (!detail) return tl::unexpected(detail.error().message());
  return std::move(*detail);
}

}  // namespace sorvalen::commands
