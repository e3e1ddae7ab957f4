/*
 * Drives the account code from sign-in to sign-out against a scripted fake service, inside a
 * temporary home folder. sign_in draws a verifier and a state, keeps both in SignInState and opens
 * the login page; complete_sign_in matches the redirect's state against that entry, trades the
 * code and verifier for a token, and stores token and e-mail in Config. account_details,
 * read_account_email and sign_out then work from the stored token. Outcomes are read from the live
 * config, the overlay file, the captured events and the captured diagnostics. An answer has to be
 * queued on the service before the call that requests it.
 */
#include "store/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "base/diag.h"
#include "base/events.h"
#include "base/paths.h"
#include "fake_service/fake_service.h"
#include "platform/fake/fake_opener.h"
#include "store/config.h"
#include "support/temp_home.h"
#include "transcribe/http.h"
#include "unit/store/store_fixture.h"

namespace sorvalen::account {
namespace {

using sorvalen::testing::FakeService;
using sorvalen::testing::ScriptedAnswer;

// RFC 7636 Appendix B: the 32 octets behind the example code verifier.
constexpr std::uint8_t kRfcVerifierOctets[32] = {116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187,
                                                 186, 22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141,
                                                 121};

// The emitter receives the name as a view, so the record owns a copy that outlives the call.
struct Event {
  std::string name;
  nlohmann::json payload;
};

// A temporary HOME, the fake service as the service address, captured
// events and diagnostics.
class AccountTest : public sorvalen::testing::HomeTest {
 protected:
  // The members exist before this body runs, so service already has a URL to publish. The
  // callbacks installed here capture this, which ties them to the fixture's lifetime.
  AccountTest() {
    ::setenv("SORVALEN_SERVICE_URL", service.url().c_str(), 1);
    // This config is built empty rather than loaded, so what the tests find in it was put there by
    // persist_overlay.
    config = std::make_shared<config::Config>();
    // The emitter and the sink below take the same mutex, so events and diagnostics may arrive
    // from another thread without corrupting the vectors. The event target is ignored.
    events::set_emitter([this](std::string_view name, const nlohmann::json& payload, events::Target) {
      std::lock_guard lock(mutex);
      emitted.push_back({std::string(name), payload});
    });
    diag::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    });
    // Drops a client that another test may have installed. The tests dereference
    // base::http::client() afterwards, so null has to select a usable default.
    base::http::set_client(nullptr);
  }
  // This body runs before the members are destroyed. Leaving either callback installed would let a
  // later event or log line write into a dead fixture.
  ~AccountTest() override {
    events::set_emitter(nullptr);
    diag::set_sink(nullptr);
    ::unsetenv("SORVALEN_SERVICE_URL");
  }

  // The context borrows raw pointers into the fixture and counts focus requests through this, so
  // it must not outlive the test.
  CompletionContext context() {
    CompletionContext c;
    c.sign_in = &sign_in_state;
    c.config = config.get();
    c.focus_main_window = [this] { ++focused; };
    // send_with_retries reports a larger failure value around its error. The inner error alone is
    // passed on, because the exchange returns a plain Result. The third argument is a callback
    // that does nothing.
    c.exchange = [](const base::http::Request& request) -> Result<json::Value> {
      auto answer = transcribe::http::send_with_retries(request, *base::http::client(), [](auto) {});
      if (!answer) return fail(std::move(answer).error().error);
      return std::move(*answer);
    };
    return c;
  }
  // Writes the account straight to the overlay and the live config, without an exchange.
  // ASSERT_TRUE leaves this helper but not the calling test, so a failed write shows up again in
  // the caller's checks.
  void sign_in_as(std::string token, std::string email) {
    ASSERT_TRUE(config->persist_overlay({{"account", {{"token", token}, {"email", email}}}}));
  }
  // Copies the matches under the lock, in the order they were emitted, so a test can inspect them
  // without holding the mutex.
  std::vector<Event> events_named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<Event> out;
    for (const auto& e : emitted)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Uses the default random source and returns the state that a matching redirect has to carry.
  // The opener can die here because the pending entry lives in sign_in_state. EXPECT_TRUE is used
  // since ASSERT_TRUE needs a void function.
  std::string start_sign_in() {
    platform::fake::FakeOpener opener;
    EXPECT_TRUE(sign_in(sign_in_state, opener));
    return sign_in_state.pending().value().state;
  }

  FakeService service;
  std::shared_ptr<config::Config> config;
  SignInState sign_in_state;
  // Guards emitted and logged; focused is counted without it.
  std::mutex mutex;
  std::vector<Event> emitted;
  std::vector<std::string> logged;
  int focused = 0;
};

// The verifier is the text form of the 32 octets: 256 bits in groups of six give 43 characters.
// The challenge hashes those 43 characters, not the octets, so encoding the wrong input breaks the
// second check.
TEST(Pkce, Rfc7636AppendixBVector) {
  EXPECT_EQ(base64url(kRfcVerifierOctets), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Padding-free tails.
  const std::uint8_t one[] = {0xfb}, two[] = {0xfb, 0xff};
  // 0xfb is 111110 11; the last two bits are filled to 110000, giving indexes 62 and 48, which are
  // "-" and "w".
  EXPECT_EQ(base64url(one), "-w");
  // 0xfb 0xff is 111110 111111 1111; the tail becomes 111100, giving indexes 62, 63 and 60, which
  // are "-", "_" and "8".
  EXPECT_EQ(base64url(two), "-_8");
}

TEST_F(AccountTest, SignInKeepsVerifierAndStateAndOpensTheLoginPage) {
  int draws = 0;
  // A scripted source makes the URL predictable. It also fixes the order of the draws: 32 bytes
  // for the verifier first, then 16 for the state.
  RandomSource random = [&](std::span<std::uint8_t> out) -> Status {
    if (draws++ == 0) {
      EXPECT_EQ(out.size(), 32u);
      std::copy(std::begin(kRfcVerifierOctets), std::end(kRfcVerifierOctets), out.begin());
    } else {
      EXPECT_EQ(out.size(), 16u);
      // Sixteen bytes of ones are 128 bits: 21 full groups encode as "_", and the two bits left
      // over become 110000, which is "w".
      std::fill(out.begin(), out.end(), std::uint8_t{0xff});
    }
    return {};
  };
  platform::fake::FakeOpener opener;
  ASSERT_TRUE(sign_in(sign_in_state, opener, random));
  // A copy, so the old state can still be compared after the next sign-in has replaced the entry.
  const auto pending = sign_in_state.pending().value();
  EXPECT_EQ(pending.code_verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pending.state, "_____________________w");
  ASSERT_EQ(opener.opened().size(), 1u);
  // The whole URL is compared, so the parameter names and their order are fixed too. It carries
  // the challenge and not the verifier, which stays local until the exchange.
  EXPECT_EQ(opener.opened()[0], service.url() +
                                    "/app-login?challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                                    "&state=_____________________w&scheme=sorvalen");

  // A real draw: 43 and 22 characters; a new sign-in replaces the old one.
  ASSERT_TRUE(sign_in(sign_in_state, opener));
  EXPECT_EQ(sign_in_state.pending()->code_verifier.size(), 43u);
  EXPECT_EQ(sign_in_state.pending()->state.size(), 22u);
  EXPECT_NE(sign_in_state.pending()->state, pending.state);

  // The browser does not open: the chain names it, the sign-in stays pending.
  sorvalen::testing::Language portuguese(false);
  // From here the opener refuses to open. The language object chooses the message text: false
  // gives Portuguese and true gives English.
  opener.fail_with("no handler");
  auto failed = sign_in(sign_in_state, opener);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "abrir o navegador: no handler");
  // An entry was already pending before this call, so the check shows that a failed opening does
  // not empty the slot.
  EXPECT_TRUE(sign_in_state.pending().has_value());
  sorvalen::testing::Language english(true);
  EXPECT_EQ(sign_in(sign_in_state, opener).error().full(), "open the browser: no handler");
}

// A missing key and an empty value both come back as an empty string, so a caller cannot tell them
// apart. Pairs are split first and decoded afterwards.
TEST(QueryParam, Table) {
  struct Case {
    std::string url, key, value;
  } cases[] = {
      {"sorvalen://auth?code=abc&state=xyz", "code", "abc"},
      {"sorvalen://auth?code=abc&state=xyz", "state", "xyz"},
      {"sorvalen://auth?code=abc", "state", ""},
      {"sorvalen://auth", "code", ""},
      {"sorvalen://auth?&&code=1&&", "code", "1"},
      {"sorvalen://auth?code=1&code=2", "code", "1"},                // the first pair wins
      {"sorvalen://auth?code", "code", ""},                          // no "=": empty value
      {"sorvalen://auth?code=a=b", "code", "a=b"},                   // split at the first "="
      {"sorvalen://auth?c%6Fde=x", "code", "x"},                     // keys are decoded too
      {"sorvalen://auth?code=a+b%20c", "code", "a b c"},             // form decoding
      {"sorvalen://auth?code=%C3%A7", "code", "\xC3\xA7"},
      {"sorvalen://auth?code=%FF", "code", "\xEF\xBF\xBD"},          // invalid UTF-8 replaced
      {"sorvalen://auth?code=%zz", "code", "%zz"},                   // a bad escape stays
      {"sorvalen://auth?code=1#state=2", "state", ""},               // the fragment is not the query
      {"not a url", "code", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.url, c.key), c.value) << c.url << " " << c.key;
}

// The order is COMPUTERNAME, the host lookup, HOSTNAME, then a fixed name. Both sources are passed
// in, so the result does not depend on the machine until the last check.
TEST(DeviceName, FallbackOrder) {
  const auto none = []() -> std::optional<std::string> { return std::nullopt; };
  const auto host = []() -> std::optional<std::string> { return "box"; };
  // Behaves like getenv: null for an unset name, an empty string for one set to nothing. The
  // pointer refers to the map inside the closure, which lives until the end of the calling
  // expression.
  auto env = [](std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> const char* {
      auto it = values.find(name);
      return it == values.end() ? nullptr : it->second.c_str();
    };
  };
  EXPECT_EQ(device_name(env({{"COMPUTERNAME", "pc"}, {"HOSTNAME", "h"}}), host), "pc");
  EXPECT_EQ(device_name(env({{"COMPUTERNAME", ""}}), host), "");  // set counts, even empty
  // The host lookup succeeds, so HOSTNAME is not used.
  EXPECT_EQ(device_name(env({{"HOSTNAME", "h"}}), host), "box");
  // 0xFF is not valid UTF-8, so COMPUTERNAME is passed over as if unset. With no host name either,
  // HOSTNAME is next.
  EXPECT_EQ(device_name(env({{"COMPUTERNAME", "\xFF"}, {"HOSTNAME", "h"}}), none), "h");
  EXPECT_EQ(device_name(env({}), none), "sorvalen desktop");
  // The defaults read the real machine, so the exact name cannot be fixed here.
  EXPECT_FALSE(device_name().empty());
}

TEST_F(AccountTest, CompletionExchangesTheCodeAndStoresTheToken) {
  service.push("/v1/auth/token", ScriptedAnswer::json(R"({"token":"secret-1","email":"ana@example.com"})"));
  const std::string state = start_sign_in();
  // Read before completion, because a matching redirect removes the pending entry.
  const std::string verifier = sign_in_state.pending()->code_verifier;
  complete_sign_in(context(), "sorvalen://auth?code=c0de&state=" + state);

  ASSERT_EQ(service.request_count(), 1u);
  const auto request = service.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/auth/token");
  // No token exists before the exchange, so the request goes out without a bearer header.
  EXPECT_EQ(request.header("Authorization"), "");
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["code"], "c0de");
  EXPECT_EQ(body["code_verifier"], verifier);
  EXPECT_EQ(body["device_name"], device_name());
  EXPECT_EQ(focused, 1);
  EXPECT_FALSE(sign_in_state.pending().has_value());

  // The live config and the file are checked separately: the token must work at once and still be
  // there after a restart.
  EXPECT_EQ(config->get("account", "token").value(), "secret-1");
  EXPECT_EQ(read_account_email(*config), "ana@example.com");
  const auto overlay = paths::settings_overlay_file();
  EXPECT_EQ(nlohmann::json::parse(sorvalen::testing::file_bytes(overlay))["account"]["token"], "secret-1");
  struct stat st {};
  ASSERT_EQ(::stat(overlay.c_str(), &st), 0);
  // The overlay holds the token, so group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto changed = events_named("account:changed");
  ASSERT_EQ(changed.size(), 1u);
  // The payload is compared whole, so adding the token to the event would fail here.
  EXPECT_EQ(changed[0].payload, nlohmann::json({{"email", "ana@example.com"}}));
  EXPECT_TRUE(events_named("account:error").empty());
  // The token must not appear in any diagnostic line, even when sign-in succeeds.
  for (const auto& line : logged) EXPECT_EQ(line.find("secret-1"), std::string::npos) << line;
}

TEST_F(AccountTest, CompletionFailuresAndRedirectsThatAreNotOurs) {
  sorvalen::testing::Language portuguese(false);
  // Another scheme or host: nothing at all, not even the focus.
  for (std::string url : {"https://auth?code=1&state=x", "sorvalen://Auth?code=1&state=x",
                          "sorvalen://login?code=1&state=x", "sorvalen:auth", "nonsense"}) {
    // The host is compared with its case, so "Auth" is not "auth", and "sorvalen:auth" has no host
    // part at all.
    complete_sign_in(context(), url);
  }
  EXPECT_EQ(focused, 0);
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(service.request_count(), 0u);

  // No sign-in pending.
  complete_sign_in(context(), "sorvalen://auth?code=1&state=x");
  // The window is focused once the redirect is recognized, before its outcome matters, so the user
  // sees the error too.
  EXPECT_EQ(focused, 1);
  ASSERT_EQ(events_named("account:error").size(), 1u);
  EXPECT_EQ(events_named("account:error")[0].payload, "Nenhum login em andamento. Clique em Entrar de novo.");
  EXPECT_EQ(logged.back(), "[account] login falhou: Nenhum login em andamento. Clique em Entrar de novo.");

  // Without a state, or with another one: mismatch, and the pending sign-in stays usable.
  const std::string state = start_sign_in();
  complete_sign_in(context(), "sorvalen://auth?code=1");
  complete_sign_in(context(), "sorvalen://auth?code=1&state=other");
  // One event from the missing sign-in and two from the mismatches make three; index 2 is the
  // redirect with the wrong state.
  ASSERT_EQ(events_named("account:error").size(), 3u);
  EXPECT_EQ(events_named("account:error")[2].payload, "O link de login não é deste pedido. Clique em Entrar de novo.");
  EXPECT_TRUE(sign_in_state.pending().has_value());

  // An empty token: the no-token failure; the matching completion consumed the sign-in.
  service.push("/v1/auth/token", ScriptedAnswer::json(R"({"token":"","email":"a@b"})"));
  complete_sign_in(context(), "sorvalen://auth?code=1&state=" + state);
  EXPECT_EQ(events_named("account:error").back().payload, "o servidor não devolveu o token");
  EXPECT_FALSE(sign_in_state.pending().has_value());
  // An answer without a usable token must leave the user signed out.
  EXPECT_FALSE(require_token(*config));

  // The exchange fails at the service: the context and the loop's text.
  const std::string again = start_sign_in();
  service.push("/v1/auth/token", ScriptedAnswer::json(R"({"error":{"message":"code expired"}})", 400));
  complete_sign_in(context(), "sorvalen://auth?code=1&state=" + again);
  // An error event carries a plain JSON string, unlike account:changed, which carries an object.
  const std::string error = events_named("account:error").back().payload.get<std::string>();
  EXPECT_EQ(error.rfind("trocar o código de login: ", 0), 0u) << error;
  EXPECT_NE(error.find("code expired"), std::string::npos) << error;
  // None of the failures above may announce an account change.
  EXPECT_TRUE(events_named("account:changed").empty());

  // A replay of a successful redirect finds no pending sign-in.
  const std::string third = start_sign_in();
  service.push("/v1/auth/token", ScriptedAnswer::json(R"({"token":"t"})"));
  complete_sign_in(context(), "sorvalen://auth?code=1&state=" + third);
  EXPECT_EQ(read_account_email(*config), "");  // no e-mail in the answer: signed in as ""
  EXPECT_EQ(events_named("account:changed").back().payload, nlohmann::json({{"email", ""}}));
  // The same URL now reports a missing sign-in rather than a mismatch, because the first
  // completion emptied the slot. No second answer is queued.
  complete_sign_in(context(), "sorvalen://auth?code=1&state=" + third);
  EXPECT_EQ(events_named("account:error").back().payload, "Nenhum login em andamento. Clique em Entrar de novo.");
}

// The token decides whether anyone is signed in; the e-mail is reported only beside it.
TEST_F(AccountTest, ReadAccountEmailFollowsTheToken) {
  EXPECT_EQ(read_account_email(*config), std::nullopt);
  ASSERT_TRUE(config->persist_overlay({{"account", {{"email", "a@b"}}}}));
  EXPECT_EQ(read_account_email(*config), std::nullopt);  // an e-mail without a token is signed out
  sign_in_as("t", "a@b");
  EXPECT_EQ(read_account_email(*config), "a@b");
  // The patch merges, so the token "t" stays and just the e-mail changes type. A number is not
  // accepted as an e-mail.
  ASSERT_TRUE(config->persist_overlay({{"account", {{"email", 5}}}}));
  EXPECT_EQ(read_account_email(*config), std::nullopt);
  // A missing e-mail is written as null instead of dropping the key, so the reader finds the same
  // shape both times.
  EXPECT_EQ(AccountInfo{std::nullopt}.serialize(), R"({"email":null})");
  EXPECT_EQ(AccountInfo{"a@b"}.serialize(), R"({"email":"a@b"})");
}

TEST_F(AccountTest, SignOutRevokesOnceAndClearsTheAccount) {
  sign_in_as("secret-2", "ana@example.com");
  service.push("/v1/auth/logout", ScriptedAnswer::json("{}", 500));  // any status is accepted
  auto info = sign_out(*config, *base::http::client());
  ASSERT_TRUE(info);
  // The 500 answer does not turn sign-out into an error: the local account is cleared whatever the
  // service says.
  EXPECT_EQ(info->email, std::nullopt);
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.requests()[0].path, "/v1/auth/logout");
  EXPECT_EQ(service.requests()[0].method, "POST");
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer secret-2");
  EXPECT_FALSE(config->get("account", "token").has_value());
  // The section is null in the overlay: token and e-mail are gone from the file.
  EXPECT_EQ(nlohmann::json::parse(sorvalen::testing::file_bytes(paths::settings_overlay_file()))["account"], nullptr);
  EXPECT_EQ(events_named("account:changed").back().payload, nlohmann::json({{"email", nullptr}}));

  // Signed out: no request, still the event.
  ASSERT_TRUE(sign_out(*config, *base::http::client()));
  // With no token there is nothing to revoke, so the count stays at one while the event is sent a
  // second time.
  EXPECT_EQ(service.request_count(), 1u);
  EXPECT_EQ(events_named("account:changed").size(), 2u);
}

TEST_F(AccountTest, SignOutWithTheServiceUnreachableStillSignsOut) {
  sign_in_as("secret-3", "a@b");
  ::setenv("SORVALEN_SERVICE_URL", "http://127.0.0.1:1", 1);
  // The variable changed after the fixture was built and still takes effect, so the address is
  // read at call time. A failed revocation is logged but does not fail the sign-out.
  ASSERT_TRUE(sign_out(*config, *base::http::client()));
  EXPECT_FALSE(require_token(*config));
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().rfind("[account] revogar token falhou: ", 0), 0u) << logged.back();
  EXPECT_EQ(logged.back().find("secret-3"), std::string::npos);
}

// Covers the three kinds of result: JSON null for signed out, an object for an answer, and an
// error when the service fails. A new failure case has to choose between null and error, because
// null also means the account was cleared.
TEST_F(AccountTest, AccountDetailsAnswers) {
  sorvalen::testing::Language portuguese(false);
  EXPECT_EQ(account_details(*config, *base::http::client()).value(), nullptr);  // signed out: no request
  EXPECT_EQ(service.request_count(), 0u);

  sign_in_as("secret-4", "a@b");
  service.push("/v1/account", ScriptedAnswer::json(R"({"email":"ana@example.com","plan":"x"})"));
  // Only the e-mail is passed on; "plan" from the answer is dropped.
  EXPECT_EQ(account_details(*config, *base::http::client()).value(), nlohmann::json({{"email", "ana@example.com"}}));
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer secret-4");

  service.push("/v1/account", ScriptedAnswer::json("{}", 503));
  EXPECT_EQ(account_details(*config, *base::http::client()).error().full(),
            "O servidor do sorvalen respondeu 503 Service Unavailable");
  {
    // Scoped to this block, so the Portuguese text is back for the later checks. 599 has no
    // standard reason phrase and gets a placeholder instead.
    sorvalen::testing::Language english(true);
    service.push("/v1/account", ScriptedAnswer::json("{}", 599));
    EXPECT_EQ(account_details(*config, *base::http::client()).error().full(),
              "Sorvalen server responded 599 <unknown status code>");
    service.push("/v1/account", ScriptedAnswer::json("not json"));
    EXPECT_EQ(account_details(*config, *base::http::client()).error().message(), "read account data");
  }
  // Server errors and an unreadable answer leave the account alone; they must not sign the user
  // out.
  EXPECT_TRUE(events_named("account:changed").empty());

  service.push("/v1/account", ScriptedAnswer::json("{}", 401));
  // A 401 means the token is no longer accepted: the result is null as for a signed-out user, the
  // stored token is cleared and the change is announced.
  EXPECT_EQ(account_details(*config, *base::http::client()).value(), nullptr);
  EXPECT_FALSE(require_token(*config));
  EXPECT_EQ(events_named("account:changed").back().payload, nlohmann::json({{"email", nullptr}}));

  // The 401 cleared the account, so a token is needed again to reach the network path.
  sign_in_as("secret-4", "a@b");
  ::setenv("SORVALEN_SERVICE_URL", "http://127.0.0.1:1", 1);
  auto unreachable = account_details(*config, *base::http::client());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "Não foi possível falar com o servidor do sorvalen");
  // The transport's cause stays in the chain below the friendly message; its wording is not fixed
  // here.
  EXPECT_GT(unreachable.error().chain().size(), 1u);
}

}  // namespace
}  // namespace sorvalen::account
