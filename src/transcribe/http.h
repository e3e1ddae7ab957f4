// The service's request loop and the helpers that its callers share: the
// pause between attempts, the "retry-after" reader, the error text of an
// error body, and the 300-character cut.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace sorvalen::transcribe::http {

using Seconds = std::chrono::duration<double>;
// Waits that long; tests pass one that records instead of sleeping.
using SleepFn = std::function<void(Seconds)>;
// The real wait (the calling thread sleeps).
void real_sleep(Seconds duration);

inline constexpr uint32_t kAttempts = 3;
inline constexpr Seconds kDefaultRetryAfter{60.0};
// A 429 is waited out inside the request loop only up to this long.
inline constexpr Seconds kShortRetryAfter{5.0};
// Larger "retry-after" values are held at this many seconds.
inline constexpr Seconds kMaxRetryAfter{86400.0};

// An HTTP 429 answer that could not be waited out.
struct RateLimited {
  Seconds retry_after = kDefaultRetryAfter;
  std::string detail;
  // "limite de uso atingido (libera em {}s): {}" (whole seconds, detail).
  std::string display() const;
};

// The failure of the request loop: the error chain, and the rate limit when
// that is what ended it (the chain then holds its display text).
struct SendFailure {
  Error error;
  std::optional<RateLimited> rate_limited;
};

// 2 × attempt + 2 seconds (attempts counted from 0).
Seconds backoff_delay(uint32_t attempt);
void backoff_sleep(uint32_t attempt, const SleepFn& sleep);

// The first "retry-after" header as seconds: printable ASCII or tabs only,
// trimmed, a decimal number (fractions allowed); below 1 (or NaN) gives 1,
// above kMaxRetryAfter gives kMaxRetryAfter. Absent, non-ASCII or not a
// number (an HTTP date) gives none.
std::optional<Seconds> retry_after(const base::http::Response& response);

// The text to show for an error body: the first of the JSON pointers
// /error/message, /detail/message, /message, /error_message that exists
// decides (its string value); otherwise the body's first 300 characters.
std::string error_message(std::string_view body);

// The text, or "sem detalhes" when absent.
std::string detail_or_default(const std::optional<std::string>& text);

// A body-read error in the context "ler corpo da resposta".
Error read_body_context(Error error);

// The first `count` characters (code points, not bytes) of a text.
std::string first_chars(std::string_view text, size_t count = 300);

// Sends the request up to 3 times: a failure before any answer and a 5xx are
// retried after the back-off pause, a 429 after its retry-after when that is
// at most 5 s (and attempts remain). Every failure is in the context
// "sorvalen API". The answer is the parsed JSON of a 2xx body (an empty body
// is JSON null).
[[nodiscard]] tl::expected<json::Value, SendFailure> send_with_retries(const base::http::Request& request,
                                                                      base::http::Transport& transport,
                                                                      const SleepFn& sleep);

}  // namespace sorvalen::transcribe::http
