/*
 * Checks how a transcription upload is sent, retried and reported, by running it against a
 * scripted HTTP service or a transport that answers from a list. The fixture points
 * SORVALEN_SERVICE_URL at the fake service and swaps the transcriber's sleep for a recorder, so a
 * 60 s wait costs no time and can be compared as a number. A service test queues its answers
 * first, then calls transcribe, then compares the result, the recorded waits or the requests. The
 * later tests call the header and text helpers and the permit queue directly.
 */
#include "transcribe/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "fake_service/fake_service.h"
#include "support/temp_home.h"
#include "support/wav_fixture.h"
#include "transcribe/transcriber.h"

namespace sorvalen::transcribe {
namespace {

namespace fs = std::filesystem;
using base::http::Response;
using sorvalen::testing::FakeService;
using sorvalen::testing::ScriptedAnswer;
using transcriber::Transcriber;

constexpr const char* kPath = "/v1/audio/transcriptions";

ScriptedAnswer answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedAnswer a = ScriptedAnswer::json(std::move(body), status);
  a.headers = std::move(headers);
  return a;
}

// Records the waits instead of sleeping.
struct Waits {
  // Guards seconds, because one transcriber, and so one sleep function, can be shared by several
  // upload threads.
  std::mutex mutex;
  std::vector<double> seconds;
  // The returned function keeps a pointer to this object, so the Waits must outlive every call the
  // transcriber makes through it.
  http::SleepFn fn() {
    return [this](http::Seconds s) {
      std::lock_guard lock(mutex);
      seconds.push_back(s.count());
    };
  }
  std::vector<double> get() {
    std::lock_guard lock(mutex);
    return seconds;
  }
};

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port; getsockname then reads the
  // number back, and closing the socket leaves that port without a listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ServiceTest : public sorvalen::testing::HomeTest {
 protected:
  void SetUp() override {
    ::setenv("SORVALEN_SERVICE_URL", fake.url().c_str(), 1);
    mp3 = home.path() / "part_0000.mp3";
    sorvalen::testing::write_file(mp3, "ID3-mp3-bytes");
    run = Transcriber::create("tok-123", "pt");
    run->set_sleep(waits.fn());
  }
  // Also undoes the URLs that single tests set themselves, so the next test does not inherit the
  // address of a service that is gone.
  void TearDown() override { ::unsetenv("SORVALEN_SERVICE_URL"); }

  FakeService fake;
  fs::path mp3;
  std::shared_ptr<Transcriber> run;
  Waits waits;
};

TEST_F(ServiceTest, UploadSendsTheFieldsInOrder) {
  fake.push(kPath, answer(200, R"({"text":"oi"})"));
  auto got = run->transcribe(mp3);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ((*got)["text"], "oi");

  // An empty language leaves out both the language and the prompt part; the rest of the form stays
  // the same.
  auto auto_language = Transcriber::create("tok-9", "");
  fake.push(kPath, answer(200, "{}"));
  ASSERT_TRUE(auto_language->transcribe(mp3));

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  const auto& pt = log[0];
  EXPECT_EQ(pt.method, "POST");
  EXPECT_EQ(pt.path, kPath);
  EXPECT_EQ(pt.header("Authorization"), "Bearer tok-123");
  EXPECT_TRUE(pt.header("Content-Type").starts_with("multipart/form-data; boundary="));
  std::vector<std::string> names;
  for (const auto& p : pt.parts) names.push_back(p.name);
  // Comparing whole vectors pins the order as well as the names. The granularity field is sent
  // twice, once per value, as a form has no list type.
  EXPECT_EQ(names, (std::vector<std::string>{"file", "response_format", "timestamp_granularities[]",
                                             "timestamp_granularities[]", "language", "prompt"}));
  // The uploaded name is fixed and does not follow the file on disk, which is part_0000.mp3 here.
  EXPECT_EQ(pt.parts[0].filename, "audio.mp3");
  EXPECT_EQ(pt.parts[0].content_type, "audio/mpeg");
  EXPECT_EQ(pt.parts[0].data, "ID3-mp3-bytes");
  EXPECT_EQ(pt.parts[1].data, "verbose_json");
  EXPECT_EQ(pt.parts[2].data, "word");
  EXPECT_EQ(pt.parts[3].data, "segment");
  EXPECT_EQ(pt.parts[4].data, "pt");
  EXPECT_EQ(pt.parts[5].data, transcriber::kPromptPt);
  // The check above would follow any edit of the constant; this one pins its length, in bytes and
  // not in characters.
  EXPECT_EQ(pt.parts[5].data.size(), 286u);

  std::vector<std::string> auto_names;
  for (const auto& p : log[1].parts) auto_names.push_back(p.name);
  EXPECT_EQ(auto_names, (std::vector<std::string>{"file", "response_format", "timestamp_granularities[]",
                                                  "timestamp_granularities[]"}));
  EXPECT_EQ(log[1].header("Authorization"), "Bearer tok-9");
  EXPECT_EQ(Transcriber::create("t", "en")->prompt()->size(), 201u);
}

TEST_F(ServiceTest, RetriesWaitsAndFailures) {
  struct Case {
    const char* name;
    std::vector<ScriptedAnswer> script;
    std::string error;  // empty: success
    // Expected sleeps in seconds, in order, from the attempts and the rate-limit rounds together.
    std::vector<double> waits;
    size_t requests;
  };
  const std::string big(400, 'x');
  // Plain failures get three attempts with waits of 2 and 4 s between them. A short Retry-After is
  // waited within those attempts, while 7 s goes to an outer round that starts the attempts
  // afresh, which is how five requests can happen. In the case with Retry-After 3 at the last
  // attempt, two 500s wait 2 and 4, the third answer has no attempt left, the round raises 3 to 5,
  // and the fourth request succeeds: {2, 4, 5}. A value of 1e30 is first clamped to 86400 and then
  // fails for being above 300.
  std::vector<Case> cases = {
      {"503 three times", {answer(503, "busy"), answer(503, "busy"), answer(503, "busy")},
       "sorvalen API: HTTP 503: busy", {2, 4}, 3},
      {"503 then success", {answer(503, "busy"), answer(200, "{}")}, "", {2}, 2},
      {"429 retry-after 0 waits 1 s", {answer(429, "slow", {{"Retry-After", "0"}}), answer(200, "{}")}, "", {1}, 2},
      {"429 retry-after 2.5", {answer(429, "slow", {{"retry-after", "2.5"}}), answer(200, "{}")}, "", {2.5}, 2},
      {"429 retry-after 7: the rate-limit round waits",
       {answer(429, "slow", {{"retry-after", "7"}}), answer(200, "{}")}, "", {7}, 2},
      {"429 without retry-after waits 60 s", {answer(429, "slow"), answer(200, "{}")}, "", {60}, 2},
      {"429 with an HTTP date waits 60 s",
       {answer(429, "slow", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}), answer(200, "{}")}, "", {60}, 2},
      {"429 retry-after 3 at the last attempt: the round waits 5 s",
       {answer(500, "e"), answer(500, "e"), answer(429, "slow", {{"retry-after", "3"}}), answer(200, "{}")},
       "", {2, 4, 5}, 4},
      {"429 retry-after above 300 s fails at once",
       {answer(429, R"({"error":{"message":"cota"}})", {{"retry-after", "86400"}})},
       "sorvalen API: limite de uso atingido (libera em 86400s): cota", {}, 1},
      {"429 retry-after 1e-400 (an underflow) waits 1 s",
       {answer(429, "slow", {{"retry-after", "1e-400"}}), answer(200, "{}")}, "", {1}, 2},
      {"429 retry-after 1e30 is clamped",
       {answer(429, "cota", {{"retry-after", "1e30"}})},
       "sorvalen API: limite de uso atingido (libera em 86400s): cota", {}, 1},
      {"rate limit not cleared after five rounds",
       {answer(429, "x", {{"retry-after", "7"}}), answer(429, "x", {{"retry-after", "7"}}),
        answer(429, "x", {{"retry-after", "7"}}), answer(429, "x", {{"retry-after", "7"}}),
        answer(429, "x", {{"retry-after", "7"}})},
       "sorvalen API", {7, 7, 7, 7, 7}, 5},
      {"400 error.message", {answer(400, R"({"error":{"message":"arquivo inválido"}})")},
       "sorvalen API: HTTP 400: arquivo inválido", {}, 1},
      {"400 detail.message", {answer(400, R"({"detail":{"message":"d"}})")}, "sorvalen API: HTTP 400: d", {}, 1},
      {"400 message", {answer(400, R"({"message":"m"})")}, "sorvalen API: HTTP 400: m", {}, 1},
      {"400 error_message", {answer(400, R"({"error_message":"e"})")}, "sorvalen API: HTTP 400: e", {}, 1},
      {"400 first pointer not a string", {answer(400, R"({"error":{"message":5},"message":"s"})")},
       R"(sorvalen API: HTTP 400: {"error":{"message":5},"message":"s"})", {}, 1},
      {"400 plain text cut to 300 characters", {answer(400, big)}, "sorvalen API: HTTP 400: " + big.substr(0, 300),
       {}, 1},
      {"401 is not retried", {answer(401, "")}, "sorvalen API: HTTP 401: ", {}, 1},
      {"200 non-JSON", {answer(200, "oops")}, "sorvalen API: resposta não é JSON: ", {}, 1},
  };
  for (auto& c : cases) {
    // A new service per case starts its request count at zero. run was created while the variable
    // named another service, so this also needs the URL to be looked up at the time of the upload,
    // not at creation.
    FakeService service;
    ::setenv("SORVALEN_SERVICE_URL", service.url().c_str(), 1);
    for (auto& a : c.script) service.push(kPath, std::move(a));
    Waits w;
    // Must come before transcribe: the function installed by the previous case points to a Waits
    // that no longer exists.
    run->set_sleep(w.fn());
    auto got = run->transcribe(mp3);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(got) << c.name << ": " << got.error().full();
    } else {
      ASSERT_FALSE(got) << c.name;
      // An expected text ending in ": " is a prefix when the real one goes on, as with the
      // parser's own words after "não é JSON". The 401 with an empty body ends right there and is
      // compared exactly.
      if (c.error.ends_with(": ") && got.error().full().size() > c.error.size()) {
        EXPECT_TRUE(got.error().full().starts_with(c.error)) << c.name << ": " << got.error().full();
      } else {
        EXPECT_EQ(got.error().full(), c.error) << c.name;
      }
    }
    EXPECT_EQ(w.get(), c.waits) << c.name;
    EXPECT_EQ(service.request_count(), c.requests) << c.name;
  }
}

TEST_F(ServiceTest, EmptyAnswersAreNull) {
  // Nothing but white space counts as no answer and gives null, unlike "oops" in the table above,
  // which is an error.
  for (const char* body : {"", "  \n"}) {
    fake.push(kPath, answer(200, body));
    auto got = run->transcribe(mp3);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_TRUE(got->is_null());
  }
}

TEST_F(ServiceTest, RefusedConnectionFailsAfterThreeAttempts) {
  ::setenv("SORVALEN_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
  auto got = run->transcribe(mp3);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().full().starts_with("sorvalen API: falha após 3 tentativas - ")) << got.error().full();
  // A cause has to follow the dash; the prefix alone is not enough.
  EXPECT_GT(got.error().full().size(), std::string("sorvalen API: falha após 3 tentativas - ").size());
  // A network failure waits after the third attempt too, giving 2, 4, 6, whereas a 503 at the last
  // attempt returns without the final wait.
  EXPECT_EQ(waits.get(), (std::vector<double>{2, 4, 6}));
}

TEST_F(ServiceTest, MissingChunkFileIsNotRetried) {
  fs::path missing = home.path() / "gone.mp3";
  auto got = run->transcribe(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ler " + missing.string());
  // The chunk is read before anything is sent, so the service sees no request.
  EXPECT_EQ(fake.request_count(), 0u);
}

// A transport that answers from a list, for failures the fake cannot stage.
class ListTransport : public base::http::Transport {
 public:
  explicit ListTransport(std::vector<Result<Response>> answers) : m_answers(std::move(answers)) {}
  // Ignores the request. at() throws once the list is used up, so an attempt too many breaks the
  // test instead of passing unnoticed.
  Result<Response> send(const base::http::Request&) override { return m_answers.at(m_next++); }

 private:
  std::vector<Result<Response>> m_answers;
  size_t m_next = 0;
};

Response response(long status, std::string body, std::vector<base::http::Header> headers = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Rate-limited answers use up attempts: two 429s wait 1 s each, and the network error at the third
// attempt is final after its own wait of 6 s.
TEST(RequestLoopTest, NetworkFailureAfterRateLimitsIsAFailureAfterThreeAttempts) {
  Waits w;
  ListTransport transport({response(429, "a", {{"retry-after", "1"}}), response(429, "b", {{"retry-after", "1"}}),
                           fail("Couldn't connect to server")});
  auto got = http::send_with_retries({}, transport, w.fn());
  ASSERT_FALSE(got);
  // The last failure decides the kind of error, even though the two before it were rate limits.
  EXPECT_FALSE(got.error().rate_limited);
  EXPECT_EQ(got.error().error.full(), "sorvalen API: falha após 3 tentativas - Couldn't connect to server");
  EXPECT_EQ(w.get(), (std::vector<double>{1, 1, 6}));

  Response cut = response(200, "{\"te");
  cut.body_error = Error("Transferred a partial file");
  // Holds a single answer on purpose: a body that breaks off after a 200 must not be retried, and
  // a second send would throw.
  ListTransport partial({cut});
  auto unread = http::send_with_retries({}, partial, w.fn());
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().error.full(), "sorvalen API: ler corpo da resposta: Transferred a partial file");
}

TEST(HttpHelpersTest, RetryAfterTable) {
  struct Case {
    std::optional<std::string> header;
    std::optional<double> seconds;
  };
  // Numbers are held between 1 and 86400 s, and text that is not wholly a decimal number gives no
  // value. Only the final magnitude counts: "0.001e312" is 1e309, above the largest double, and
  // "100e-326" is 1e-324, which rounds to 0. Spaces and tabs around the number are trimmed, but a
  // no-break space is not.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"0", 1.0},         {"2.5", 2.5},         {" \t7 ", 7.0},
      {"+3", 3.0},                  {"-5", 1.0},        {"0.2", 1.0},         {"nan", 1.0},
      {"1e30", 86400.0},            {"inf", 86400.0},   {"1e999", 86400.0},   {"abc", std::nullopt},
      {"", std::nullopt},           {"7s", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"7\xC2\xA0", std::nullopt},  {"0x10", std::nullopt},
      // Past the range of a double: an underflow is 0 (so 1 s), an overflow is huge.
      {"1e-400", 1.0},              {"-1e-400", 1.0},   {"-1e999", 1.0},
      {"0." + std::string(400, '0') + "1", 1.0},        {"1" + std::string(400, '0'), 86400.0},
      {"1e-99999999999999999999999", 1.0},              {"0.001e312", 86400.0},
      {"100e-326", 1.0},
  };
  for (const auto& c : cases) {
    Response r;
    // Spelled differently from the second header, so the lookup has to ignore case to find this
    // one first. An unreadable first value must not fall through to the 99 either.
    if (c.header) r.headers.push_back({"Retry-After", *c.header});
    r.headers.push_back({"retry-after", "99"});  // only the first counts
    // Removes the 99 again, or the case without a header would find it.
    if (!c.header) r.headers.clear();
    auto got = http::retry_after(r);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.header.value_or("(none)");
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds) << *c.header;
    }
  }
  // The argument counts attempts from zero and each adds 2 s: 0 gives 2, 2 gives 6.
  EXPECT_EQ(http::backoff_delay(0).count(), 2.0);
  EXPECT_EQ(http::backoff_delay(2).count(), 6.0);
}

TEST(HttpHelpersTest, ErrorTextsAndCuts) {
  EXPECT_EQ(http::error_message(R"({"error":{"message":"x"},"message":"y"})"), "x");
  EXPECT_EQ(http::error_message(R"({"error":"plain","message":"y"})"), "y");  // /error/message does not exist
  // A null message still exists, so the search stops there and falls back to the whole body
  // without trying error_message.
  EXPECT_EQ(http::error_message(R"({"message":null,"error_message":"e"})"), R"({"message":null,"error_message":"e"})");
  EXPECT_EQ(http::error_message("não é json"), "não é json");
  std::string accents;
  for (int i = 0; i < 301; ++i) accents += "é";
  // The limit is 300 characters, not bytes: each "é" takes two bytes, so 600 of the 602 remain.
  EXPECT_EQ(http::error_message(accents), accents.substr(0, 600));
  // The literal is split because b and c are hex digits and would be read as part of \x80. Two
  // characters are five bytes here, and the four-byte one is kept whole.
  EXPECT_EQ(http::first_chars("a\xF0\x9F\x98\x80" "bc", 2), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(http::first_chars("ab", 300), "ab");
  EXPECT_EQ(http::detail_or_default(std::nullopt), "sem detalhes");
  // The seconds are cut, not rounded: 7.9 shows as 7.
  EXPECT_EQ((http::RateLimited{http::Seconds(7.9), "d"}.display()), "limite de uso atingido (libera em 7s): d");
}

TEST(FifoPermitsTest, WaitersAreServedInArrivalOrder) {
  FifoPermits permits(1);
  permits.acquire();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  // Each thread is started only once the one before it is counted as waiting, which fixes the
  // arrival order as 0 to 4 instead of leaving it to the scheduler.
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      permits.acquire();
      {
        std::lock_guard lock(m);
        order.push_back(i);
      }
      permits.release();
    });
    while (permits.waiting() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  // One release is enough: each waiter passes the permit on after noting its number.
  permits.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(permits.free_permits(), 1u);
}

TEST_F(ServiceTest, AtMostFourUploadsAtOnce) {
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  ScriptedAnswer held = answer(200, "{}");
  // Holds each request inside the fake until the gate opens, so the uploads overlap for certain.
  // It refers to locals of this test, which is why the threads are joined before the end.
  held.on_request = [&](const auto&, ScriptedAnswer&) {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open; });
  };
  fake.set_default(held);
  std::vector<std::thread> uploads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    uploads.emplace_back([&] {
      if (run->transcribe(mp3)) ++ok;
    });
  }
  // Both waits are needed before counting: four requests must have arrived and the other six
  // threads must be queued, or a low count could just mean slow threads.
  ASSERT_TRUE(fake.wait_for_requests(4));
  while (run->upload_permits().waiting() != 6) std::this_thread::yield();
  // Four uploads hold the permits; the six others wait without sending.
  EXPECT_EQ(fake.request_count(), 4u);
  EXPECT_EQ(fake.in_flight(), 4);
  {
    // Changed under the mutex so that a handler which has just seen false cannot miss the
    // notification.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  for (auto& t : uploads) t.join();
  EXPECT_EQ(ok.load(), 10);
  // The peak covers the whole run, including the time after the gate opened and the queued uploads
  // took over the permits.
  EXPECT_EQ(fake.max_in_flight(), 4);
  EXPECT_EQ(fake.request_count(), 10u);
}

}  // namespace
}  // namespace sorvalen::transcribe
