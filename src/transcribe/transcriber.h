// The shared state of one transcription run (a live recording or a batch
// run): the account token, the language and its prompt, and the 4 upload
// permits; and the rate-limit loop around one upload of a chunk file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "store/config.h"
#include "transcribe/http.h"
#include "transcribe/task_set.h"

namespace sorvalen::transcribe::transcriber {

inline constexpr uint32_t kUploadPermits = 4;
inline constexpr uint32_t kRateLimitRounds = 5;
inline constexpr http::Seconds kMinRateLimitWait{5.0};
// A "retry-after" longer than this is not waited out: the upload fails at once.
inline constexpr http::Seconds kMaxRateLimitWait{300.0};

// The built-in prompts, one per language.
extern const std::string_view kPromptPt;
extern const std::string_view kPromptEn;

class Transcriber {
 public:
  // `language` is "pt", "en", or empty for automatic detection (no language
  // and no prompt are sent then).
  static std::shared_ptr<Transcriber> create(std::string token, std::string_view language);
  // The token and the transcription language of the configuration; fails
  // with the signed-out error when no token is stored.
  [[nodiscard]] static Result<std::shared_ptr<Transcriber>> from_config(const config::Config& config);

  const std::string& token() const { return m_token; }
  const std::optional<std::string>& language() const { return m_language; }
  const std::optional<std::string>& prompt() const { return m_prompt; }
  FifoPermits& upload_permits() const { return m_permits; }

  // Tests: the waits of the back-off and rate limits, and the client.
  void set_sleep(http::SleepFn sleep) { m_sleep = std::move(sleep); }
  void set_transport(std::shared_ptr<base::http::Transport> transport) { m_transport = std::move(transport); }

  // The request of one upload of an MP3 chunk (multipart fields in order:
  // file, response_format, timestamp_granularities[] twice, language, prompt).
  base::http::Request build_request(std::string mp3) const;

  // Up to 5 rounds of: take an upload permit, read the chunk file ("ler {}"
  // on failure, not retried) and send it with the request loop, give the
  // permit back; a rate limit waits max(retry-after, 5 s) without a permit
  // and tries again, one longer than 300 s fails at once. Thread-safe.
  [[nodiscard]] Result<json::Value> transcribe(const std::filesystem::path& mp3) const;

 private:
  Transcriber() = default;

  std::string m_token;
  std::optional<std::string> m_language;
  std::optional<std::string> m_prompt;
  mutable FifoPermits m_permits{kUploadPermits};
  http::SleepFn m_sleep = http::real_sleep;
  std::shared_ptr<base::http::Transport> m_transport;  // the shared client when null
};

}  // namespace sorvalen::transcribe::transcriber
