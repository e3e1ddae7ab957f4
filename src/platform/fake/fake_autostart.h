// Start at login for tests: a flag, and a failure when told to.
#pragma once

#include <optional>
#include <string>

#include "platform/autostart.h"

namespace sorvalen::platform::fake {

class FakeAutostart final : public Autostart {
 public:
  Result<bool> is_enabled() override {
    if (m_failure) return fail(*m_failure);
    return m_enabled;
  }
  Status set_enabled(bool enabled) override {
    if (m_failure) return fail(*m_failure);
    m_enabled = enabled;
    return {};
  }
  void fail_with(std::optional<std::string> message) { m_failure = std::move(message); }

 private:
  bool m_enabled = false;
  std::optional<std::string> m_failure;
};

}  // namespace sorvalen::platform::fake
