// An opener for tests: records the addresses and fails when told to.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace sorvalen::platform::fake {

// Keeps a list of the addresses it is asked to open, under a mutex so that tests may read it from
// another thread. An address is recorded before the failure check, so refused requests also appear
// in the copy that opened() returns.
class FakeOpener final : public Opener {
 public:
  Status open_uri(std::string_view uri) override {
    std::lock_guard lock(m_mutex);
    m_opened.emplace_back(uri);
    if (m_failure) return fail(*m_failure);
    return {};
  }
  void fail_with(std::optional<std::string> message) {
    std::lock_guard lock(m_mutex);
    m_failure = std::move(message);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_opened;
  std::optional<std::string> m_failure;
};

}  // namespace sorvalen::platform::fake
