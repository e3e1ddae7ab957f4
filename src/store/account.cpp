/*
 * Signs the desktop app in to its account service through the browser, and reads or ends that
 * sign-in afterwards. sign_in makes a random verifier and state, keeps them in SignInState and
 * opens a URL that carries only the verifier's hash and the state. The browser returns through a
 * link handed to complete_sign_in, which checks the state, trades the link's code plus the kept
 * verifier for a token, saves token and email in the configuration's "account" section and emits
 * an event. The remaining calls read that section, and a token that is a non-empty string is what
 * counts as signed in. sign_in must therefore run before complete_sign_in, with the same
 * SignInState.
 */
#include "store/account.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/diag.h"
#include "base/events.h"
#include "base/texts.h"
#include "base/unicode.h"
#include "platform/opener.h"

namespace sorvalen::account {
namespace {

// 32 bytes encode to 43 base64url characters, the shortest code verifier PKCE (RFC 7636) allows,
// so this must not shrink. The 16 state bytes give 22 characters.
constexpr std::size_t kVerifierBytes = 32;
constexpr std::size_t kStateBytes = 16;

Error no_pending_error() {
  return Error(std::string(texts::pick("Nenhum login em andamento. Clique em Entrar de novo.",
                                       "No sign-in in progress. Click Sign In again.")));
}
Error mismatch_error() {
  return Error(std::string(texts::pick("O link de login não é deste pedido. Clique em Entrar de novo.",
                                       "Sign-in link does not match this request. Click Sign In again.")));
}
Error no_token_error() {
  return Error(std::string(texts::pick("o servidor não devolveu o token", "server did not return a token")));
}

// The -1 for a non-hex character doubles as the validity test in form_decode, so it must stay
// below zero.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a "%" not followed by two hex
// digits stays as it is. Bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  // The bound on i + 2 keeps a "%" near the end literal: in "%4" both digits cannot fit, so the
  // text comes out unchanged. "a%2Bb+c" becomes "a+b c"; the decoded plus is not turned into a
  // space because the loop has already moved past it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Repair waits until all bytes are joined, since one character may span several escapes:
  // "%C3%A9" is a single "é", while each byte alone would be invalid.
  return unicode::to_valid_utf8(bytes);
}

std::optional<std::string> valid_env(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* value = getenv(name);
  if (value == nullptr || !unicode::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The zeroed buffer is one byte longer than the length passed to gethostname, so the name stays
// terminated even if the call truncates it.
std::optional<std::string> system_hostname() {
  char name[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

// The same full error text goes to the log and to the "account:error" event, because
// complete_sign_in returns nothing to its caller.
void report_failure(const Error& error) {
  const std::string text = error.full();
  diag::log("account", "login falhou: " + text);
  events::emit("account:error", json::Value(text));
}

Result<json::Value> exchange_code(const CompletionContext& context, std::string_view url,
                                  const PendingSignIn& taken) {
  json::Value body = json::Value::object();
  body["code"] = query_param(url, "code");
  // The verifier leaves the app here for the first time; it proves that this request comes from
  // whoever sent the matching challenge in the sign-in URL.
  body["code_verifier"] = taken.code_verifier;
  body["device_name"] = device_name();
  base::http::Request request;
  request.method = "POST";
  request.url = base::http::service_url() + "/v1/auth/token";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::compact(body);
  // Calling an empty std::function would throw, so an unset exchange becomes an ordinary error.
  if (!context.exchange) return fail("no exchange");
  auto answer = context.exchange(request);
  if (!answer) {
    return fail(std::move(answer).error().context(
        std::string(texts::pick("trocar o código de login", "exchange the sign-in code"))));
  }
  return answer;
}

}  // namespace

// A missing, non-string or empty token all give the same signed-out error, so callers need only
// test for success.
Result<std::string> require_token(const config::Config& config) {
  auto token = config.get("account", "token");
  if (token && token->is_string() && !token->get_ref<const std::string&>().empty())
    return token->get<std::string>();
  return fail(std::string(kSignedOutMessage));
}

// An email left in the configuration without a usable token is ignored, so the account is not
// shown as signed in.
std::optional<std::string> read_account_email(const config::Config& config) {
  if (!require_token(config)) return std::nullopt;
  auto email = config.get("account", "email");
  if (email && email->is_string()) return email->get<std::string>();
  return std::nullopt;
}

// The "email" key is present even when signed out, with null as its value.
json::Value AccountInfo::to_value() const {
  return json::Value{{"email", email ? json::Value(*email) : json::Value(nullptr)}};
}

std::string AccountInfo::serialize() const { return json::compact(to_value()); }

void emit_account_changed(const std::optional<std::string>& email) {
  events::emit("account:changed", AccountInfo{email}.to_value());
}

Status secure_random(std::span<std::uint8_t> out) {
  // RAND_bytes reports success only with 1; any other result must fail, or the buffer could be
  // used without being random.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail("gerador aleatório indisponível");
  return {};
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length, rounded up: 32 bytes give (128 + 2) / 3 = 43, and 16 give (64 + 2)
  // / 3 = 22.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte needs two characters and two need three, with the missing low bits as zeros
  // and no "=" padding. The single byte 0xFF becomes 63 and 48, that is "_w".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Hashes the verifier's base64url text, not the random bytes behind it, because that text is what
// exchange_code later sends.
std::string code_challenge(std::string_view code_verifier) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(), digest);
  return base64url(digest);
}

std::string sign_in_url(std::string_view service_url, std::string_view challenge, std::string_view state) {
  // The three values are base64url text and the scheme a plain word: nothing to escape.
  return std::string(service_url) + "/app-login?challenge=" + std::string(challenge) +
         "&state=" + std::string(state) + "&scheme=" + std::string(kScheme);
}

Status sign_in(SignInState& state, platform::Opener& opener, const RandomSource& random) {
  std::uint8_t verifier_bytes[kVerifierBytes];
  std::uint8_t state_bytes[kStateBytes];
  SV_CHECK(random(verifier_bytes));
  SV_CHECK(random(state_bytes));
  // The URL is built before the pending pair is moved away, and the pair is stored before the
  // browser opens, so a link that comes back at once finds it.
  PendingSignIn pending{base64url(verifier_bytes), base64url(state_bytes)};
  const std::string url = sign_in_url(base::http::service_url(), code_challenge(pending.code_verifier), pending.state);
  state.replace(std::move(pending));
  if (auto opened = opener.open_uri(url); !opened) {
    return fail(std::move(opened).error().context(std::string(texts::pick("abrir o navegador", "open the browser"))));
  }
  return {};
}

// The first matching key wins, and keys are decoded before comparison. An unparsable URL, an
// absent key, and a key without "=" or with nothing after it all return empty text, so callers
// cannot tell them apart.
std::string query_param(std::string_view url, std::string_view key) {
  auto parsed = base::http::parse_url(url);
  if (!parsed) return {};
  std::string_view query = parsed->query;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (form_decode(raw_key) == key) return form_decode(raw_value);
  }
  return {};
}

// Tries COMPUTERNAME, then the system host name, then HOSTNAME, then a fixed text. Names that are
// not valid UTF-8 are skipped, since the result goes into a JSON body. Both sources are parameters
// so they can be replaced.
std::string device_name(const std::function<const char*(const char*)>& getenv,
                        const std::function<std::optional<std::string>()>& hostname) {
  if (auto name = valid_env(getenv, "COMPUTERNAME")) return *name;
  if (auto name = hostname(); name && unicode::is_valid_utf8(*name)) return *name;
  if (auto name = valid_env(getenv, "HOSTNAME")) return *name;
  return "sorvalen desktop";
}

std::string device_name() {
  return device_name([](const char* name) { return static_cast<const char*>(std::getenv(name)); }, system_hostname);
}

void complete_sign_in(const CompletionContext& context, std::string_view url) {
  auto parsed = base::http::parse_url(url);
  // Links with another scheme or host are dropped silently, before the window is focused or an
  // error is shown.
  if (!parsed || parsed->scheme != kScheme || parsed->host != kAuthHost) return;
  if (context.focus_main_window) context.focus_main_window();

  PendingSignIn taken;
  // The state is compared before any request is made, so a link from a different sign-in never
  // gets its code exchanged.
  switch (context.sign_in->take_if_matches(query_param(url, "state"), taken)) {
    case SignInState::Check::NonePending: return report_failure(no_pending_error());
    case SignInState::Check::Mismatch: return report_failure(mismatch_error());
    case SignInState::Check::Taken: break;
  }

  auto answer = exchange_code(context, url, taken);
  if (!answer) return report_failure(answer.error());
  const auto token = answer->is_object() ? answer->find("token") : answer->end();
  // The order matters: object, then key found, then string, and only then the reference to the
  // text for the empty check.
  if (!answer->is_object() || token == answer->end() || !token->is_string() ||
      token->get_ref<const std::string&>().empty()) {
    return report_failure(no_token_error());
  }
  const auto email = answer->find("email");
  // A missing email does not fail the sign-in; it is saved as empty text.
  const std::string email_text = email != answer->end() && email->is_string() ? email->get<std::string>() : "";
  const json::Value patch = {{"account", {{"token", token->get<std::string>()}, {"email", email_text}}}};
  // The event goes out only after the save succeeded, with the email read back from the
  // configuration.
  if (auto saved = context.config->persist_overlay(patch); !saved) return report_failure(saved.error());
  emit_account_changed(read_account_email(*context.config));
}

// The returned and emitted info is read after the patch, so it reflects what the configuration now
// holds.
Result<AccountInfo> clear_account(config::Config& config) {
  SV_CHECK(config.persist_overlay(json::Value{{"account", nullptr}}));
  AccountInfo info{read_account_email(config)};
  emit_account_changed(info.email);
  return info;
}

Result<AccountInfo> sign_out(config::Config& config, base::http::Transport& transport) {
  if (auto token = require_token(config)) {
    base::http::Request request;
    request.method = "POST";
    request.url = base::http::service_url() + "/v1/auth/logout";
    request.headers.push_back({"Authorization", "Bearer " + *token});
    // A failed revocation is only logged, so signing out locally also works offline.
    if (auto sent = transport.send(request); !sent) {
      diag::log("account", "revogar token falhou: " + sent.error().full());
    }
  }
  return clear_account(config);
}

// JSON null means signed out, whether no token was stored or the server refused it; errors are
// kept for an unreachable server, other statuses and unreadable answers.
Result<json::Value> account_details(config::Config& config, base::http::Transport& transport) {
  auto token = require_token(config);
  if (!token) return json::Value(nullptr);
  base::http::Request request;
  request.url = base::http::service_url() + "/v1/account";
  request.headers.push_back({"Authorization", "Bearer " + *token});
  auto answer = transport.send(request);
  if (!answer) {
    return fail(std::move(answer).error().context(std::string(
        texts::pick("Não foi possível falar com o servidor do sorvalen", "Could not reach the Sorvalen server"))));
  }
  // Tested before the general status range, because a 401 ends the local sign-in instead of being
  // reported as a server error.
  if (answer->status == 401) {
    SV_CHECK(clear_account(config));
    return json::Value(nullptr);
  }
  if (answer->status < 200 || answer->status > 299) {
    return fail(std::string(texts::pick("O servidor do sorvalen respondeu ", "Sorvalen server responded ")) +
                base::http::status_line(answer->status));
  }
  const Error read_context(std::string(texts::pick("ler os dados da conta", "read account data")));
  // The status can be good and the body still have failed to arrive, so this is checked before
  // parsing.
  if (answer->body_error) return fail(answer->body_error->context(read_context.message()));
  auto value = json::parse_strict(answer->body, json::DuplicateKeys::KeepLast);
  if (!value) return fail(std::move(value).error().context(read_context.message()));
  auto fields = json::Fields::open(*value, "AccountDetails", {"email"});
  if (!fields) return fail(std::move(fields).error().context(read_context.message()));
  auto email = fields->required("email", json::as_string);
  if (!email) return fail(std::move(email).error().context(read_context.message()));
  // Builds a fresh object, so only the email reaches the caller.
  return json::Value{{"email", *email}};
}

}  // namespace sorvalen::account
