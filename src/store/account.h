// The signed-in account as the configuration holds it (account.token and
// account.email in the settings overlay). The token is a bearer secret: it is
// never logged, shown or put into an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/config.h"

namespace sorvalen::account {

// The error of every use of the service while signed out (Portuguese only).
inline constexpr std::string_view kSignedOutMessage = "Entre na sua conta sorvalen para transcrever e resumir.";

// account.token when it is a non-empty string; anything else (absent, null,
// another type, "") is the error kSignedOutMessage. Thread-safe.
[[nodiscard]] Result<std::string> require_token(const config::Config& config);

// The signed-in e-mail: nothing when no token is stored (require_token fails);
// otherwise account.email when it is a string, also an empty one (a sign-in
// whose answer carried no e-mail), else nothing. Thread-safe.
std::optional<std::string> read_account_email(const config::Config& config);

}  // namespace sorvalen::account
