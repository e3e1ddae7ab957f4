/*
 * Builds the multipart upload of an MP3 chunk and repeats it while the service reports a rate
 * limit. The language code chosen at creation fixes both optional fields, language and prompt, for
 * every request of the run. The token, language and prompt are not changed after creation, so
 * concurrent uploads share one object and contend only for the permits.
 */
#include "transcribe/transcriber.h"

#include <algorithm>

#include "base/paths.h"
#include "store/account.h"

namespace sorvalen::transcribe::transcriber {

const std::string_view kPromptPt =
    "Transcrição de uma reunião de trabalho em português do Brasil, com pontuação correta, acentuação e nomes "
    "próprios capitalizados. Termos técnicos em inglês são mantidos em inglês, por exemplo: deploy, deny, commit, "
    "merge, pull request, branch, bug, deadline, call, feedback.";
const std::string_view kPromptEn =
    "Transcript of a work meeting in English, with correct punctuation and capitalized proper nouns. Technical "
    "terms such as deploy, deny, commit, merge, pull request, branch, bug, deadline, call, feedback.";

std::shared_ptr<Transcriber> Transcriber::create(std::string token, std::string_view language) {
  // The constructor is private, which std::make_shared could not call, hence the plain new.
  std::shared_ptr<Transcriber> t(new Transcriber());
  t->m_token = std::move(token);
  if (language == "pt") {
    t->m_language = "pt";
    t->m_prompt = std::string(kPromptPt);
  } else if (language == "en") {
    t->m_language = "en";
    t->m_prompt = std::string(kPromptEn);
  }
  return t;
}

Result<std::shared_ptr<Transcriber>> Transcriber::from_config(const config::Config& config) {
  const config::TranscriptionLanguage language = config.transcription_language();
  std::string token = SV_TRY(account::require_token(config));
  // Automatic detection becomes an empty code, which matches neither branch in create and so
  // leaves language and prompt unset.
  std::string_view code = language == config::TranscriptionLanguage::Auto ? "" : config::to_name(language);
  return create(std::move(token), code);
}

base::http::Request Transcriber::build_request(std::string mp3) const {
  base::http::Request request;
  request.method = "POST";
  request.url = base::http::service_url() + "/v1/audio/transcriptions";
  request.headers.push_back({"Authorization", "Bearer " + m_token});
  request.parts.push_back({"file", std::move(mp3), "audio.mp3", "audio/mpeg"});
  request.parts.push_back({"response_format", "verbose_json", std::nullopt, std::nullopt});
  // Both granularities are requested because the answer's `words` supply the times for the text of
  // its `segments`.
  request.parts.push_back({"timestamp_granularities[]", "word", std::nullopt, std::nullopt});
  request.parts.push_back({"timestamp_granularities[]", "segment", std::nullopt, std::nullopt});
  if (m_language) request.parts.push_back({"language", *m_language, std::nullopt, std::nullopt});
  if (m_prompt) request.parts.push_back({"prompt", *m_prompt, std::nullopt, std::nullopt});
  return request;
}

Result<json::Value> Transcriber::transcribe(const std::filesystem::path& mp3) const {
  std::shared_ptr<base::http::Transport> transport = m_transport ? m_transport : base::http::client();
  std::optional<Error> stored;
  for (uint32_t round = 0; round < kRateLimitRounds; ++round) {
    tl::expected<json::Value, http::SendFailure> sent;
    {
      // The guard's scope ends before the rate-limit wait below, so another upload can use the
      // permit while this one sleeps.
      FifoPermits::Guard permit(m_permits);
      // The file is read again in each round because its bytes are moved into the request; reading
      // under the permit also bounds how many chunks are in memory.
      auto bytes = paths::read_file(mp3);
      if (!bytes) return fail(std::move(bytes).error().context("ler " + mp3.string()));
      sent = http::send_with_retries(build_request(std::move(*bytes)), *transport, m_sleep);
    }
    if (sent) return std::move(*sent);
    if (!sent.error().rate_limited) return fail(std::move(sent.error().error));
    const http::Seconds wait = sent.error().rate_limited->retry_after;
    if (wait > kMaxRateLimitWait) return fail(std::move(sent.error().error));
    stored = Error(sent.error().error.message());
    // With the limits of 5 s and 300 s, a retry-after of 2 s waits 5 s, one of 60 s waits 60 s,
    // and one of 301 s has already failed above.
    m_sleep(std::max(wait, kMinRateLimitWait));
  }
  // Reached only after every round was rate limited, so an error is stored as long as
  // kRateLimitRounds is at least 1.
  return fail(std::move(*stored));
}

}  // namespace sorvalen::transcribe::transcriber
