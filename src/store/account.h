// The signed-in account as the configuration holds it (account.token and
// account.email in the settings overlay), and the browser sign-in with PKCE:
//
//   sign_in            a fresh code verifier (32 random bytes) and state value
//                      (16 random bytes), base64url without padding, kept in
//                      SignInState; the service's /app-login page is opened
//                      with the S256 challenge, the state and the scheme;
//   complete_sign_in   the browser comes back as "sorvalen://auth?code=…&state=…";
//                      the state must match the pending one, which is taken
//                      out; the code is exchanged at /v1/auth/token and the
//                      token and e-mail go to the overlay.
//
// Events: `account:changed` ({"email": e-mail or null}) after a completed
// sign-in and after every sign-out; `account:error` (the failure's full text)
// when a completion fails. The token is a bearer secret: it is never logged,
// shown or put into an error text.
//
// Thread-safety: every function may be called from any thread. SignInState's
// lock is held only to replace, check or take the pending sign-in; network
// calls run without any lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "store/config.h"

namespace sorvalen::platform {
class Opener;
}

namespace sorvalen::account {

// The error of every use of the service while signed out (Portuguese only).
inline constexpr std::string_view kSignedOutMessage = "Entre na sua conta sorvalen para transcrever e resumir.";

// The deep-link scheme of the sign-in redirect and its host.
inline constexpr std::string_view kScheme = "sorvalen";
inline constexpr std::string_view kAuthHost = "auth";

// account.token when it is a non-empty string; anything else (absent, null,
// another type, "") is the error kSignedOutMessage. Thread-safe.
[[nodiscard]] Result<std::string> require_token(const config::Config& config);

// The signed-in e-mail: nothing when no token is stored; otherwise
// account.email when it is a string (also ""), else nothing.
std::optional<std::string> read_account_email(const config::Config& config);

// {"email": e-mail or null}: the reply of get_account and sign_out and the
// payload of `account:changed`.
struct AccountInfo {
  std::optional<std::string> email;
  json::Value to_value() const;
  std::string serialize() const;  // compact
};

// Sends `account:changed` with the AccountInfo of `email` to every window.
void emit_account_changed(const std::optional<std::string>& email);

// The pending browser sign-in: at most one, replaced by every sign_in, taken
// out only by a completion whose state value matches.
struct PendingSignIn {
  std::string code_verifier;  // 43 characters
  std::string state;          // 22 characters
};

class SignInState {
 public:
  void replace(PendingSignIn pending) {
    std::lock_guard lock(m_mutex);
    m_pending = std::move(pending);
  }
  // Checks `state` against the pending sign-in: takes it out when it matches.
  enum class Check { NonePending, Mismatch, Taken };
  Check take_if_matches(std::string_view state, PendingSignIn& out) {
    std::lock_guard lock(m_mutex);
    if (!m_pending) return Check::NonePending;
    if (m_pending->state != state) return Check::Mismatch;
    out = std::move(*m_pending);
    m_pending.reset();
    return Check::Taken;
  }
  std::optional<PendingSignIn> pending() const {
    std::lock_guard lock(m_mutex);
    return m_pending;
  }

 private:
  mutable std::mutex m_mutex;
  std::optional<PendingSignIn> m_pending;
};

// Fills the span with random bytes; fails when the source cannot.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;
// The system's cryptographically secure generator (OpenSSL).
Status secure_random(std::span<std::uint8_t> out);

// RFC 4648 section 5, without padding.
std::string base64url(std::span<const std::uint8_t> bytes);
// base64url(SHA-256(verifier)): the S256 challenge of RFC 7636.
std::string code_challenge(std::string_view code_verifier);

// "{service}/app-login?challenge={}&state={}&scheme=sorvalen".
std::string sign_in_url(std::string_view service_url, std::string_view challenge, std::string_view state);

// The body of the `sign_in` command: makes the verifier and state, keeps them
// (replacing a pending sign-in) and opens the sign-in page through the opener.
// A failure to open is in the context "abrir o navegador" / "open the browser";
// the pending sign-in stays either way.
[[nodiscard]] Status sign_in(SignInState& state, platform::Opener& opener, const RandomSource& random = secure_random);

// The decoded value of the first query pair whose decoded key is `key`, or ""
// when there is none. Pairs split at "&" (empty ones skipped), each at its
// first "="; "+" is a space, "%XX" escapes are decoded, invalid UTF-8 becomes
// U+FFFD.
std::string query_param(std::string_view url, std::string_view key);

// The device name sent with the code exchange: COMPUTERNAME when set and
// valid UTF-8, else the host name (gethostname), else HOSTNAME when set and
// valid UTF-8, else "sorvalen desktop". `getenv` and `hostname` are seams for tests.
std::string device_name(const std::function<const char*(const char*)>& getenv,
                        const std::function<std::optional<std::string>()>& hostname);
std::string device_name();

// Sends one request through the service's request loop (three attempts with
// their pauses) and gives the parsed JSON of a 2xx answer.
using Exchange = std::function<Result<json::Value>(const base::http::Request&)>;

// What a completion needs from the application.
struct CompletionContext {
  SignInState* sign_in = nullptr;
  config::Config* config = nullptr;
  std::function<void()> focus_main_window;  // may be empty
  Exchange exchange;
};

// Completes a sign-in from one deep-link URL (see the top of this file). A URL
// of another scheme or host does nothing at all. Failures are written as
// "[account] login falhou: {}" and announced with `account:error`.
void complete_sign_in(const CompletionContext& context, std::string_view url);

// Signs out locally: removes the whole account section from the overlay, then
// emits `account:changed` with null. Fails with the overlay write's error
// (nothing emitted then).
[[nodiscard]] Result<AccountInfo> clear_account(config::Config& config);

// Revokes the token at the service (once, best effort, without retry) when
// one is stored, then signs out locally.
[[nodiscard]] Result<AccountInfo> sign_out(config::Config& config, base::http::Transport& transport);

// Checks the account at the service: null when signed out, or when the
// service answered 401 (then signed out locally); else {"email": …} as the
// service returned it.
[[nodiscard]] Result<json::Value> account_details(config::Config& config, base::http::Transport& transport);

}  // namespace sorvalen::account
