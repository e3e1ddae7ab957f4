// Runs a test's body as on a full disk: no file of this process may grow past
// 16 bytes (a write fails half-way with EFBIG, for root too).
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>

namespace sorvalen::testing {

// Runs `body` with no file of this process growing past `bytes`: smaller
// files are written, larger ones fail half-way with EFBIG.
inline void with_file_size_limit(rlim_t bytes, const std::function<void()>& body) {
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = bytes;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  body();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
}

inline void with_full_disk(const std::function<void()>& body) { with_file_size_limit(16, body); }

}  // namespace sorvalen::testing
