#include "store/account.h"

namespace sorvalen::account {

Result<std::string> require_token(const config::Config& config) {
  auto token = config.get("account", "token");
  if (token && token->is_string() && !token->get_ref<const std::string&>().empty())
    return token->get<std::string>();
  return fail(std::string(kSignedOutMessage));
}

}  // namespace sorvalen::account
