#include "store/account.h"

namespace sorvalen::account {

Result<std::string> require_token(const config::Config& config) {
  auto token = config.get("account", "token");
  if (token && token->is_string() && !token->get_ref<const std::string&>().empty())
    return token->get<std::string>();
  return fail(std::string(kSignedOutMessage));
}

std::optional<std::string> read_account_email(const config::Config& config) {
  if (!require_token(config)) return std::nullopt;
  auto email = config.get("account", "email");
  if (email && email->is_string()) return email->get<std::string>();
  return std::nullopt;
}

}  // namespace sorvalen::account
