#include "base/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <strings.h>

namespace sorvalen::base::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

struct Transfer {
  Response response;
  bool head_done = false;  // a final (non-1xx) status line and its headers arrived
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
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
}

// Easy handles are kept between requests so that connections are reused.
class CurlClient final : public Transport {
 public:
  explicit CurlClient(long timeout_s) : m_timeout_s(timeout_s) { global_init(); }
  ~CurlClient() override {
    for (CURL* h : m_idle) curl_easy_cleanup(h);
  }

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
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(m_mutex);
    if (m_idle.size() < 8) {
      m_idle.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }

  Result<Response> perform(CURL* h, const Request& request) {
    Transfer transfer;
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, m_timeout_s);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "sorvalen/" SORVALEN_VERSION);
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
        curl_mime_data(p, part.data.data(), part.data.size());
        if (part.filename) curl_mime_filename(p, part.filename->c_str());
        if (part.content_type) curl_mime_type(p, part.content_type->c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    } else if (request.method != "GET" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method == "GET" && request.parts.empty() && request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_mime_free(mime);

    std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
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

const std::string* Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0)
      return &h.value;
  }
  return nullptr;
}

std::shared_ptr<Transport> make_curl_client(long timeout_s) { return std::make_shared<CurlClient>(timeout_s); }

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
