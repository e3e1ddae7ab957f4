// A call run on a thread of its own while the test holds something it needs
// (a lock), and a way to know, without a timed sleep, that the call now waits
// for it: the thread's state in /proc turns to sleeping.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace sorvalen::testing {

// True while the thread sleeps (state S in /proc), e.g. waiting for a lock.
inline bool thread_sleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

class BlockingCall {
 public:
  explicit BlockingCall(std::function<void()> body)
      : m_thread([this, body = std::move(body)] {
          m_tid = static_cast<pid_t>(::syscall(SYS_gettid));
          body();
          m_done = true;
        }) {}
  ~BlockingCall() { join(); }
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // Returns once the call sleeps (true: it waits, for what the test holds) or
  // has ended without that (false).
  bool waits() {
    for (;;) {
      if (m_done) return false;
      const pid_t tid = m_tid;
      if (tid != 0 && thread_sleeps(tid)) return true;
      std::this_thread::yield();
    }
  }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::atomic<pid_t> m_tid{0};
  std::atomic<bool> m_done{false};
  std::thread m_thread;  // last: it starts once the flags exist
};

}  // namespace sorvalen::testing
