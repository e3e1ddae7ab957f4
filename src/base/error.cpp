/*
 * Turns system error codes into message chains and joins a chain into one text.
 */
#include "base/error.h"

#include <cstring>

namespace sorvalen::base {

Error Error::from_errno(int code) {
  return Error(std::generic_category().message(code) + " (os error " + std::to_string(code) + ")");
}

Error Error::from_error_code(const std::error_code& code) {
  // On Linux both categories hold errno numbers; codes of other categories keep their own text,
  // without a number.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return from_errno(code.value());
  }
  return Error(code.message());
}

std::string Error::full() const {
  std::string out;
  for (const auto& m : m_chain) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace sorvalen::base
