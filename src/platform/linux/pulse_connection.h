// One connection to the PulseAudio server (also served by PipeWire through
// pipewire-pulse): a threaded main loop of its own ("sorvalen-pulse") and a
// context connected without auto-spawning a server. Stream callbacks run on
// the loop's thread with the loop's lock held.
//
// Every wait on the server has a deadline (the connection's answer time-out):
// a server that accepts the connection and never answers fails the call with
// a clear error instead of hanging the caller.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace sorvalen::platform::pulse {

// How long the server may take to answer one request (connecting, starting a
// stream, one query).
inline constexpr std::chrono::milliseconds kAnswerTimeout{5000};

class Connection {
 public:
  // Connects and waits until the context is ready, has failed, or the
  // time-out passed.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(
      const char* client_name, std::chrono::milliseconds timeout = kAnswerTimeout);
  // Another client of the server on this connection's loop (its thread and
  // its lock): the server serves one client's streams one after another, so
  // a stream that must be read on time gets a client of its own. Opened,
  // and closed, with the loop's lock held.
  [[nodiscard]] Result<std::unique_ptr<Connection>> open_beside(const char* client_name) const;
  // Disconnects and stops the loop; never call from the loop's thread. One
  // opened beside another only disconnects.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return m_loop; }
  pa_context* context() const { return m_context; }
  std::chrono::milliseconds timeout() const { return m_timeout; }

  // The loop's lock; held around every call into the context or its streams.
  class Lock {
   public:
    explicit Lock(const Connection& c) : m_loop(c.m_loop) { pa_threaded_mainloop_lock(m_loop); }
    ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* m_loop;
  };

  // With the lock held: waits until `done()` holds (checked after every
  // signal of the loop) or the time-out has passed; false at the time-out,
  // after which last_error() names it.
  bool wait_until(const std::function<bool()>& done) const;
  // The same with a time-out of its own.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds within) const;

  // With the lock held: waits until the operation is no longer running (it
  // ends when its callback signals, or is cancelled when the context fails
  // or the time-out passes). Takes ownership of `op`; false when it was
  // null, cancelled or late.
  bool wait(pa_operation* op) const;

  // With the lock held: starts an operation whose answer says whether the
  // server did it (`start(callback, userdata)` calls the pa_context_*
  // function with them) and waits for it; false when it was refused,
  // cancelled or late.
  bool done(const std::function<pa_operation*(pa_context_success_cb_t, void*)>& start) const;

  // The context's last error as text, or the time-out's when the last wait
  // ran out of time.
  std::string last_error() const;

  // Called on the loop's thread by callbacks that finish a wait.
  void signal() const { pa_threaded_mainloop_signal(m_loop, 0); }

 private:
  Connection() = default;
  // Connects a new context on the loop and waits until it is ready, has
  // failed, or the time-out passed. The loop's lock held.
  Status connect(const char* client_name);

  pa_threaded_mainloop* m_loop = nullptr;
  bool m_owns_loop = false;
  pa_context* m_context = nullptr;
  std::chrono::milliseconds m_timeout = kAnswerTimeout;
  mutable bool m_timed_out = false;
};

// The process a stream's or client's properties name (application.process.id,
// as the client gave it); none when absent or not a positive number.
std::optional<int64_t> process_id(const pa_proplist* props);

// "o servidor de som não respondeu em 5 s" in the interface language.
std::string timeout_text(std::chrono::milliseconds timeout);

}  // namespace sorvalen::platform::pulse
