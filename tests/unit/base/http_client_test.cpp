/*
 * Drives the HTTP client against a scripted service and checks what crosses in both directions. A
 * test queues answers by path with push, sends requests built on the service's url, then compares
 * the response with the script and the service's request log with what was sent. Other cases need
 * no service: the address read from the environment, and a connection that gets no answer.
 */
#include "base/http.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_service/fake_service.h"

namespace sorvalen::base::http {
namespace {

using sorvalen::testing::FakeService;
using sorvalen::testing::ScriptedAnswer;

// The environment belongs to the whole process, so the variable is cleared at both ends of the
// test.
TEST(HttpClientTest, ServiceAddressFromTheEnvironment) {
  ::unsetenv("SORVALEN_SERVICE_URL");
  EXPECT_EQ(service_url(), kDefaultServiceUrl);
  ::setenv("SORVALEN_SERVICE_URL", "", 1);
  EXPECT_EQ(service_url(), kDefaultServiceUrl);
  ::setenv("SORVALEN_SERVICE_URL", "http://127.0.0.1:9/", 1);
  // The trailing slash is dropped, so a path such as /v1/account can be appended without doubling
  // it.
  EXPECT_EQ(service_url(), "http://127.0.0.1:9");
  ::unsetenv("SORVALEN_SERVICE_URL");
}

TEST(HttpClientTest, MethodsBodiesAndHeaders) {
  FakeService fake;
  ScriptedAnswer a = ScriptedAnswer::json(R"({"ok":true})", 201);
  a.headers = {{"X-One", "1"}, {"Retry-After", "3"}};
  fake.push("/v1/account", a);
  fake.push("/v1/sync/push", ScriptedAnswer::json("{}"));
  fake.push("/v1/auth/logout", ScriptedAnswer::json("", 204));

  auto shared = client();
  auto got = shared->send({"GET", fake.url() + "/v1/account?x=1", {{"Authorization", "Bearer t"}}, "", {}, {}});
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, R"({"ok":true})");
  // Header lookup ignores case and returns a pointer, null when the header is absent.
  ASSERT_NE(got->header("retry-after"), nullptr);
  EXPECT_EQ(*got->header("RETRY-AFTER"), "3");
  EXPECT_EQ(got->header("missing"), nullptr);
  EXPECT_FALSE(got->body_error);

  auto pushed = shared->send({"PUT", fake.url() + "/v1/sync/push", {{"Content-Type", "application/json"}},
                              R"({"items":[]})", {}, {}});
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->status, 200);
  auto out = shared->send({"POST", fake.url() + "/v1/auth/logout", {}, "", {}, {}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  EXPECT_EQ(out->body, "");

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].query, "x=1");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(log[1].method, "PUT");
  EXPECT_EQ(log[1].body, R"({"items":[]})");
  EXPECT_EQ(log[2].method, "POST");
  // A POST with an empty body still states its length as 0.
  EXPECT_EQ(log[2].header("Content-Length"), "0");
}

TEST(HttpClientTest, BodyLimitStopsTheTransferWithAClearError) {
  FakeService fake;
  const std::string big(3 * 1024 * 1024, 'x');  // arrives in many pieces
  struct Case {
    std::optional<std::size_t> limit;
    // The limit is inclusive: 3145728 bytes pass a limit of 3145728 and fail one of 3145727. Zero
    // is a real limit; only nullopt means none.
    bool ok;
  } cases[] = {{std::nullopt, true}, {big.size(), true}, {big.size() - 1, false}, {1024, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    fake.push("/big", ScriptedAnswer::json(big));
    const Request request{"GET", fake.url() + "/big", {}, "", {}, c.limit};
    auto got = client()->send(request);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->body.size(), big.size());
    } else {
      EXPECT_EQ(got.error().full(), "corpo da resposta passa de " + std::to_string(*c.limit) + " bytes");
    }
  }
  // An empty body is within any limit.
  fake.push("/empty", ScriptedAnswer::json("", 204));
  const Request empty{"GET", fake.url() + "/empty", {}, "", {}, 0};
  auto got = client()->send(empty);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->status, 204);
}

TEST(HttpClientTest, NoAnswerIsAnError) {
  auto got = client()->send({"GET", "http://127.0.0.1:1/", {}, "", {}, {}});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message().empty());
}

}  // namespace
}  // namespace sorvalen::base::http
