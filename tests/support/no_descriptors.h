// Runs part of a test as a process that has used up its file descriptors:
// every open fails with EMFILE ("Too many open files"), for root too.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace sorvalen::testing {

// Every descriptor below a lowered limit in use, while it lives.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    rlimit low = m_saved;
    low.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(2)) >= 0;) m_fds.push_back(fd);
  }
  ~NoDescriptorsLeft() {
    for (int fd : m_fds) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &m_saved);
  }

 private:
  rlimit m_saved{};
  std::vector<int> m_fds;
};

}  // namespace sorvalen::testing
