/*
 * Sends one API request and turns the reply into JSON or a failure, trying again where another try
 * may help. Transport failures and 5xx replies wait a growing delay, a 429 waits as long as the
 * service asks if that is short, and other failures end the call at once. A 429 with a longer
 * wait, or on the last try, goes back to the caller as RateLimited. The helpers read the wait from
 * the header and a readable message from the body.
 */
#include "transcribe/http.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include "base/unicode.h"

namespace sorvalen::transcribe::http {
namespace {

constexpr const char* kApiContext = "sorvalen API";

// The empty second member tells the caller that this failure is not a rate limit.
SendFailure api_failure(Error error) { return {std::move(error).context(kApiContext), std::nullopt}; }

std::string status_text(long status, std::string_view message) {
  return "HTTP " + std::to_string(status) + ": " + std::string(message);
}

// The power of ten of the leading significant digit of a decimal number text
// (sign, digits, point, exponent), saturated: "0.001" gives -3, "12e5" 6.
// Tells an underflowing text from an overflowing one.
int64_t decimal_order(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  const size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = text.substr(e + 1);
    const bool negative = !x.empty() && x.front() == '-';
    if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
    auto [end, ec] = std::from_chars(x.data(), x.data() + x.size(), exponent);
    // On overflow from_chars leaves the exponent at 0, which would make a huge exponent look like
    // none. The cap also keeps the final sum far from the int64_t limits.
    if (ec == std::errc::result_out_of_range) exponent = std::numeric_limits<int32_t>::max();
    (void)end;
    exponent = std::min<int64_t>(exponent, std::numeric_limits<int32_t>::max());
    if (negative) exponent = -exponent;
  }
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return std::numeric_limits<int32_t>::min();  // zero
  // The digit's distance from the point gives its power. In "0.001" the point is at 1 and the
  // digit at 4, so -3; in "12e5" the missing point counts as 2 and the digit is at 0, so 1, plus
  // the exponent 5.
  const auto lead = first < point ? static_cast<int64_t>(point - first - 1)
                                  : -static_cast<int64_t>(first - point);
  return lead + exponent;
}

// Parses the whole text as a decimal number ("inf" and "nan" included).
std::optional<double> parse_number(std::string_view text) {
  // from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text makes the whole value invalid, so "5s" is no number. An out-of-range number
  // still moves the end past its digits and gets through to the next test.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone: an underflowing text is 0, an
    // overflowing one is huge (negative ones count as 0 either way).
    if (text.front() == '-' || decimal_order(text) < 0) return 0.0;
    return HUGE_VAL;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Follows the keys down nested objects; null when a key is missing or a value on the way is not an
// object. The result points into `root` and must not outlive it.
const json::Value* pointer(const json::Value& root, std::initializer_list<const char*> keys) {
  const json::Value* at = &root;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

}  // namespace

void real_sleep(Seconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

std::string RateLimited::display() const {
  // Rounds down to whole seconds, so 12.7 shows as 12.
  auto whole = static_cast<long long>(std::floor(std::clamp(retry_after.count(), 0.0, kMaxRetryAfter.count())));
  return "limite de uso atingido (libera em " + std::to_string(whole) + "s): " + detail;
}

// Attempts count from 0, so the waits are 2 s, 4 s, 6 s and so on.
Seconds backoff_delay(uint32_t attempt) { return Seconds(2.0 * attempt + 2.0); }

void backoff_sleep(uint32_t attempt, const SleepFn& sleep) { sleep(backoff_delay(attempt)); }

// Gives nothing when the header is absent or not a plain number, such as an HTTP date; the send
// loop then uses its default wait.
std::optional<Seconds> retry_after(const base::http::Response& response) {
  const std::string* header = response.header("retry-after");
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  auto value = parse_number(unicode::trim(*header));
  if (!value) return std::nullopt;
  double seconds = *value;
  // NaN needs its own test because it compares false with everything. Zero, negative and tiny
  // values also become 1 s, so a retry is never immediate.
  if (std::isnan(seconds) || seconds < 1.0) seconds = 1.0;
  seconds = std::min(seconds, kMaxRetryAfter.count());
  return Seconds(seconds);
}

// Counts code points, not bytes, so the cut never splits a valid UTF-8 character.
std::string first_chars(std::string_view text, size_t count) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  for (size_t n = 0; n < count && i < length; ++n) {
    // U8_FWD_1 takes 32-bit offsets; step within a window of the text.
    int32_t step = 0;
    const auto window = static_cast<int32_t>(std::min<int64_t>(length - i, 8));
    U8_FWD_1(s + i, step, window);
    i += step;
  }
  return std::string(text.substr(0, static_cast<size_t>(i)));
}

std::string error_message(std::string_view body) {
  auto parsed = json::parse_strict(body, json::DuplicateKeys::KeepLast);
  if (parsed) {
    for (auto keys : {std::initializer_list<const char*>{"error", "message"},
                      std::initializer_list<const char*>{"detail", "message"},
                      std::initializer_list<const char*>{"message"},
                      std::initializer_list<const char*>{"error_message"}}) {
      const json::Value* found = pointer(*parsed, keys);
      if (!found) continue;
      if (found->is_string()) return found->get<std::string>();
      // The first path that exists decides. If its value is not a string, later paths are not
      // tried and the start of the raw body is used instead.
      break;
    }
  }
  return first_chars(body, 300);
}

std::string detail_or_default(const std::optional<std::string>& text) { return text ? *text : "sem detalhes"; }

Error read_body_context(Error error) { return std::move(error).context("ler corpo da resposta"); }

tl::expected<json::Value, SendFailure> send_with_retries(const base::http::Request& request,
                                                        base::http::Transport& transport, const SleepFn& sleep) {
  std::optional<std::string> last_error;
  for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
    auto sent = transport.send(request);
    if (!sent) {
      last_error = sent.error().full();
      backoff_sleep(attempt, sleep);
      continue;
    }
    const base::http::Response& response = *sent;
    // Tested before the status, so a 2xx reply whose body could not be read is a failure too, and
    // it is not retried.
    if (response.body_error) return tl::unexpected(api_failure(read_body_context(*response.body_error)));
    if (response.status >= 200 && response.status <= 299) {
      // A successful reply without a body counts as success and gives JSON null, which callers
      // must expect.
      if (unicode::trim(response.body).empty()) return json::Value(nullptr);
      auto parsed = json::parse_strict(response.body, json::DuplicateKeys::KeepLast);
      if (!parsed) return tl::unexpected(api_failure(std::move(parsed).error().context("resposta não é JSON")));
      return std::move(*parsed);
    }
    std::string message = error_message(response.body);
    const bool attempts_left = attempt + 1 < kAttempts;
    if (response.status == 429) {
      Seconds wait = retry_after(response).value_or(kDefaultRetryAfter);
      // Only a short wait is slept here, for the time asked and not the backoff delay. Otherwise
      // the caller gets the wait in `limited` and can decide for itself.
      if (attempts_left && wait <= kShortRetryAfter) {
        last_error = status_text(response.status, message);
        sleep(wait);
        continue;
      }
      RateLimited limited{wait, message};
      return tl::unexpected(SendFailure{Error(limited.display()).context(kApiContext), limited});
    }
    // On the last try a 5xx skips this branch and is reported below with its own status and
    // message.
    if (response.status >= 500 && response.status <= 599 && attempts_left) {
      last_error = status_text(response.status, message);
      backoff_sleep(attempt, sleep);
      continue;
    }
    return tl::unexpected(api_failure(Error(status_text(response.status, message))));
  }
  // Reached when the last try failed in the transport, since any response on that try has already
  // returned. last_error then holds that transport error.
  return tl::unexpected(api_failure(Error("falha após " + std::to_string(kAttempts) + " tentativas - " +
                                          detail_or_default(last_error))));
}

}  // namespace sorvalen::transcribe::http
