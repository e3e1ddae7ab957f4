/*
 * Sends HTTP requests through libcurl and reads URLs with its parser. send() borrows an easy
 * handle, perform() sets it up and runs it, and libcurl calls on_header() and on_body() meanwhile
 * to fill a Transfer on perform()'s stack. What those callbacks recorded then decides between a
 * failure, a whole answer and a partial one. The idle handles and the shared client each have
 * their own mutex, and neither is held while a request runs.
 */
#include "base/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <strings.h>

namespace sorvalen::base::http {
namespace {

// Has to come before other libcurl use, so both the client's constructor and parse_url() call it;
// call_once makes simultaneous first callers wait until it is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Gives a view into the caller's buffer, so the result must be copied before that buffer goes
// away.
std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// What the callbacks of one request gather, reached through their `user` pointer; perform() reads
// it once the transfer is over.
struct Transfer {
  Response response;
  bool head_done = false;  // a final (non-1xx) status line and its headers arrived
  std::optional<std::size_t> max_body_bytes;
  bool too_large = false;  // the body passed max_body_bytes; the transfer was stopped
};

// The client's sockets are close-on-exec from the start: a program the app
// starts (or the new image after an update) never holds one of them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called by libcurl: nothing may throw out of it. Returning less than it was
// given stops the transfer with CURLE_WRITE_ERROR.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Subtracting avoids an overflowing sum, and cannot wrap because the stored body never exceeds
  // the limit. With a limit of 10 and 8 bytes stored, a chunk of 2 is kept and one of 3 stops the
  // transfer.
  if (t->max_body_bytes && bytes > *t->max_body_bytes - t->response.body.size()) {
    t->too_large = true;
    return 0;
  }
  try {
    t->response.body.append(data, bytes);
  } catch (...) {
    return 0;  // out of memory: the transfer ends as a write error
  }
  return bytes;
}

// libcurl hands over one header line per call. The blank line after an interim answer sets
// head_done too, but the next status line clears it, so in the end it speaks for the last answer.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept try {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim (1xx) answer's headers are forgotten.
    t->response.headers.clear();
    t->head_done = false;
    return size * count;
  }
  std::string_view bare = trim_line(line);
  if (bare.empty()) {
    t->head_done = true;
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  t->response.headers.push_back(
      {std::string(trim_line(line.substr(0, colon))), std::string(trim_line(line.substr(colon + 1)))});
  return size * count;
} catch (...) {
  return 0;  // out of memory: the transfer ends as a write error
}

// Easy handles are kept between requests so that connections are reused.
class CurlClient final : public Transport {
 public:
  explicit CurlClient(long timeout_s) : m_timeout_s(timeout_s) { global_init(); }
  // Frees the idle handles only. One in use by send() is not in the list, so the client must
  // outlive its running calls.
  ~CurlClient() override {
    for (CURL* h : m_idle) curl_easy_cleanup(h);
  }

  // Between take_handle() and give_back() the handle belongs to this call alone, which lets
  // several threads send at the same time.
  Result<Response> send(const Request& request) override {
    CURL* h = take_handle();
    if (!h) return fail("não foi possível criar o cliente HTTP");
    auto result = perform(h, request);
    give_back(h);
    return result;
  }

 private:
  CURL* take_handle() {
    {
      std::lock_guard lock(m_mutex);
      if (!m_idle.empty()) {
        CURL* h = m_idle.back();
        m_idle.pop_back();
        // Clears the previous request's options, among them its method and pointers to its
        // finished buffers, but keeps the open connections.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(m_mutex);
    // At most 8 idle handles are kept; after a burst of more parallel requests the surplus is
    // closed.
    if (m_idle.size() < 8) {
      m_idle.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }

  Result<Response> perform(CURL* h, const Request& request) {
    Transfer transfer;
    transfer.max_body_bytes = request.max_body_bytes;
    // Starts empty so that, after the transfer, an empty text means libcurl wrote no details and
    // the code's general text is used.
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    if (request.stall_timeout_s) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
      // Under 1 byte per second for the whole stall time counts as a time-out; the 0 above lifts
      // the limit on the total time.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, *request.stall_timeout_s);
    } else {
      curl_easy_setopt(h, CURLOPT_TIMEOUT, m_timeout_s);
    }
    // Keeps libcurl from using signals for its time-outs, which would not suit a process with many
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // "" offers every encoding libcurl decodes; nothing asks for none.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, request.uncompressed ? nullptr : "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "sorvalen/" SORVALEN_VERSION);
    // Any other scheme, such as "file", fails. Redirects are not followed, since that option is
    // left off: a 302 comes back as the answer.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

    for (const Header& header : request.headers) {
      std::string line = header.name + ": " + header.value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // The whole body is sent at once; no waiting for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    if (!request.parts.empty()) {
      mime = curl_mime_init(h);
      for (const Part& part : request.parts) {
        curl_mimepart* p = curl_mime_addpart(mime);
        curl_mime_name(p, part.name.c_str());
        // Copies the data by its given length, so a part may hold zero bytes.
        curl_mime_data(p, part.data.data(), part.data.size());
        if (part.filename) curl_mime_filename(p, part.filename->c_str());
        if (part.content_type) curl_mime_type(p, part.content_type->c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    } else if (request.method != "GET" || !request.body.empty()) {
      // libcurl does not copy this body, so `request` must stay unchanged until the transfer ends.
      // The explicit size lets it hold zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    // Setting post fields makes the request a POST; a custom method then only replaces the word
    // sent. A DELETE without a body thus goes out with an empty one, and a GET with a body keeps
    // its name.
    if (request.method == "GET" && request.parts.empty() && request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The header list and the form are used during the transfer, so they can be freed only after
    // it.
    curl_slist_free_all(headers);
    curl_mime_free(mime);

    // Checked first because libcurl reports this stop as a mere write error, which would otherwise
    // give a partial answer instead of a failure.
    if (transfer.too_large) {
      return fail("corpo da resposta passa de " + std::to_string(*request.max_body_bytes) + " bytes");
    }
    std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    // Once the final headers are in, a broken transfer still counts as an answer. A 200 lost after
    // 300 bytes gives status 200, those 300 bytes and body_error; a loss among the headers fails.
    if (code != CURLE_OK && (status == 0 || !transfer.head_done)) {
      return fail(std::move(text));
    }
    transfer.response.status = status;
    if (code != CURLE_OK) transfer.response.body_error = Error(std::move(text));
    return std::move(transfer.response);
  }

  long m_timeout_s;
  std::mutex m_mutex;
  std::vector<CURL*> m_idle;
};

std::mutex& shared_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Transport>& shared_slot() {
  static std::shared_ptr<Transport> slot;
  return slot;
}

}  // namespace

// The sizes are compared first because strncasecmp() looks at no more than name.size() characters:
// "Content" would match "Content-Type". The pointer is into `headers` and lasts as long as they
// are unchanged.
const std::string* Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0)
      return &h.value;
  }
  return nullptr;
}

std::shared_ptr<Transport> make_curl_client(long timeout_s) { return std::make_shared<CurlClient>(timeout_s); }

// Building under the lock gives simultaneous first callers the same client. The returned pointer
// keeps a client alive even after set_client() replaces it.
std::shared_ptr<Transport> client() {
  std::lock_guard lock(shared_mutex());
  auto& slot = shared_slot();
  if (!slot) slot = make_curl_client(kRequestTimeoutS);
  return slot;
}

void set_client(std::shared_ptr<Transport> replacement) {
  std::lock_guard lock(shared_mutex());
  shared_slot() = std::move(replacement);
}

std::string status_line(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

Result<Url> parse_url(std::string_view text) {
  // Also refuses a zero byte, at which c_str() below would cut the text short. Bytes from 0x80 up
  // pass, as `c` is unsigned.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return fail("URL inválida: espaço ou caractere de controle");
  }
  global_init();
  CURLU* handle = curl_url();
  if (handle == nullptr) return fail("URL inválida: sem memória");
  const std::string copy(text);
  Url url;
  // The flag admits schemes libcurl cannot transfer, such as "sorvalen"; callers that need https
  // must check the scheme themselves.
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // A part the URL lacks makes curl_url_get() fail, which leaves the field empty rather than
  // failing the parse.
  auto part = [&](CURLUPart which, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) == CURLUE_OK && value != nullptr) out = value;
    curl_free(value);
  };
  if (rc == CURLUE_OK) {
    part(CURLUPART_SCHEME, url.scheme);
    part(CURLUPART_HOST, url.host);
    part(CURLUPART_QUERY, url.query);
  }
  curl_url_cleanup(handle);
  if (rc != CURLUE_OK) return fail(std::string("URL inválida: ") + curl_url_strerror(rc));
  for (char& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return url;
}

std::string service_url() {
  std::string url;
  if (const char* env = std::getenv("SORVALEN_SERVICE_URL"); env && *env) {
    url = env;
  } else {
    url = kDefaultServiceUrl;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace sorvalen::base::http
