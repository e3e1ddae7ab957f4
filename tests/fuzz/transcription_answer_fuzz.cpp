// The service's answer to one chunk upload: the status, the retry-after
// header and the body go through the request loop, and a successful body is
// turned into transcript segments. Input layout: byte 0 picks the status,
// then the retry-after value up to the first line feed, then the body.
#include <algorithm>
#include <array>

#include "base/http.h"
#include "fuzz_support.h"
#include "transcribe/http.h"
#include "transcribe/regroup.h"

using namespace sorvalen;
using namespace sorvalen::transcribe;

namespace {

class OneAnswer : public base::http::Transport {
 public:
  explicit OneAnswer(base::http::Response answer) : m_answer(std::move(answer)) {}
  Result<base::http::Response> send(const base::http::Request&) override { return m_answer; }

 private:
  base::http::Response m_answer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::scratch_home();
  if (size == 0) return 0;
  static constexpr std::array<long, 8> kStatuses = {200, 200, 200, 201, 429, 500, 400, 401};
  base::http::Response answer;
  answer.status = kStatuses[data[0] % kStatuses.size()];
  std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const std::size_t line_end = rest.find('\n');
  if (line_end != std::string_view::npos) {
    answer.headers.push_back({"Retry-After", std::string(rest.substr(0, line_end))});
    rest.remove_prefix(line_end + 1);
  }
  answer.body = std::string(rest);
  (void)http::retry_after(answer);
  (void)http::error_message(answer.body);

  OneAnswer transport(answer);
  base::http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:9/v1/audio/transcriptions";
  auto got = http::send_with_retries(request, transport, [](http::Seconds) {});
  if (!got) {
    if (got.error().rate_limited) (void)got.error().rate_limited->display();
    return 0;
  }
  // A 30 s chunk made of two spans, the second one a minute into the recording.
  const std::array<Span, 2> spans = {Span{0, 0}, Span{240000, 960000}};
  (void)regroup_answer(*got, spans, 480000, "Outros", "outros");
  return 0;
}
