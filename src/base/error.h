// Errors as values: a chain of messages, outermost first.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace sorvalen::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { m_chain.push_back(std::move(message)); }

  // An I/O error: the system's text for the code, as the innermost cause.
  static Error from_errno(int code);
  static Error from_error_code(const std::error_code& code);

  // Wraps this error under a new outermost message.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e;
    e.m_chain.reserve(m_chain.size() + 1);
    e.m_chain.push_back(std::move(outer));
    e.m_chain.insert(e.m_chain.end(), m_chain.begin(), m_chain.end());
    return e;
  }
  [[nodiscard]] Error context(std::string outer) && {
    m_chain.insert(m_chain.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost message (empty for a default-constructed error).
  [[nodiscard]] const std::string& message() const {
    static const std::string empty;
    return m_chain.empty() ? empty : m_chain.front();
  }
  // Every message joined by ": ", outermost first.
  [[nodiscard]] std::string full() const;
  [[nodiscard]] const std::vector<std::string>& chain() const { return m_chain; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> m_chain;
};

}  // namespace sorvalen::base

namespace sorvalen {

using base::Error;

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

[[nodiscard]] inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

}  // namespace sorvalen

// Early return on failure inside functions that return Result<...> or Status.
// SV_TRY yields the value of a Result<T>; SV_CHECK is for Status.
#define SV_TRY(expr)                                                   \
  ({                                                                   \
    auto&& sv_try_result_ = (expr);                                    \
    if (!sv_try_result_) {                                             \
      return ::tl::unexpected<::sorvalen::Error>(                      \
          std::move(sv_try_result_).error());                          \
    }                                                                  \
    std::move(*sv_try_result_);                                        \
  })

#define SV_CHECK(expr)                                                 \
  do {                                                                 \
    auto&& sv_check_result_ = (expr);                                  \
    if (!sv_check_result_) {                                           \
      return ::tl::unexpected<::sorvalen::Error>(                      \
          std::move(sv_check_result_).error());                        \
    }                                                                  \
  } while (0)

// Same, adding an outer context message to the failure.
#define SV_CHECK_CTX(expr, ctx)                                        \
  do {                                                                 \
    auto&& sv_check_result_ = (expr);                                  \
    if (!sv_check_result_) {                                           \
      return ::tl::unexpected<::sorvalen::Error>(                      \
          std::move(sv_check_result_).error().context(ctx));           \
    }                                                                  \
  } while (0)
