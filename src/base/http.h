// The HTTP client of the whole process (libcurl): one shared instance with a
// 600-second limit per request, used by transcription, sync and the account.
// Callers talk to a `Transport`, so tests can put a scripted one in its place.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sorvalen::base::http {

// The service's address when SORVALEN_SERVICE_URL is not set.
inline constexpr std::string_view kDefaultServiceUrl = "https://api.sorvalen.app";
// Limit of one whole request (connection, upload and answer) of the shared client.
inline constexpr long kRequestTimeoutS = 600;

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body. A part with a file name is sent as
// a file upload.
struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as it is when `parts` is empty.
  std::string body;
  // When not empty the body is multipart/form-data with these parts, in order,
  // and a boundary of the client's choosing.
  std::vector<Part> parts;
  // The most bytes of answer body (after any content decoding) the caller
  // accepts. The transfer stops as soon as the body passes it, and send()
  // fails with "corpo da resposta passa de {} bytes". Nothing: no limit.
  std::optional<std::size_t> max_body_bytes;
  // Ask for the body as it is stored, never compressed: a small compressed
  // answer can decode to far more than the caller will ever keep.
  bool uncompressed = false;
  // For large downloads: instead of the client's total time-out, fail only
  // when no byte arrived for this many seconds, so that a slow link still
  // gets there. Nothing: the client's time-out.
  std::optional<long> stall_timeout_s = std::nullopt;
};

struct Response {
  long status = 0;
  // The final answer's headers in the order received.
  std::vector<Header> headers;
  std::string body;
  // Set when the answer's status line and headers arrived but its body could
  // not be read whole (connection lost, time-out); `body` is then partial.
  std::optional<Error> body_error;

  // The first header of that name (names compared without letter case).
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and waits for its answer. Fails, with the client's own
  // text, when no answer arrived (connection refused, TLS, time-out before
  // the headers), or when the body passed the request's max_body_bytes.
  // Thread-safe.
  [[nodiscard]] virtual Result<Response> send(const Request& request) = 0;
};

// A libcurl client with its own limit per request (summaries use 180 s).
std::shared_ptr<Transport> make_curl_client(long timeout_s);

// The shared client: built on first use with kRequestTimeoutS.
std::shared_ptr<Transport> client();
// Replaces the shared client (tests); nullptr restores the libcurl client.
void set_client(std::shared_ptr<Transport> replacement);

// "503 Service Unavailable": the status number, a space and its standard
// reason phrase, or "<unknown status code>" in place of the phrase.
std::string status_line(long status);

// The parts of an absolute URL that the app reads: the scheme (lower case),
// the host as written (empty when the URL has none) and the raw query
// (without "?"; empty when none).
struct Url {
  std::string scheme;
  std::string host;
  std::string query;
};
// Parses an absolute URL of any scheme ("sorvalen://auth?code=1", "https://x/y").
// Refused: no scheme, white space or control characters, a malformed
// authority, port or percent sign. Thread-safe.
[[nodiscard]] Result<Url> parse_url(std::string_view text);

// The service's base address without a final "/": SORVALEN_SERVICE_URL when
// set and not empty, else kDefaultServiceUrl. Read on every call.
std::string service_url();

}  // namespace sorvalen::base::http
