// One connection to the PulseAudio server (also served by PipeWire through
// pipewire-pulse): a threaded main loop of its own ("sorvalen-pulse") and a
// context connected without auto-spawning a server. Stream callbacks run on
// the loop's thread with the loop's lock held.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace sorvalen::platform::pulse {

class Connection {
 public:
  // Connects and waits until the context is ready or has failed.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(const char* client_name);
  ~Connection();  // disconnects and stops the loop; never call from the loop's thread
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return m_loop; }
  pa_context* context() const { return m_context; }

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

  // With the lock held: waits until the operation is no longer running (it
  // ends when its callback signals, or is cancelled when the context fails).
  // Takes ownership of `op`; false when it was null or cancelled.
  bool wait(pa_operation* op) const;

  // The context's last error as text.
  std::string last_error() const;

  // Called on the loop's thread by callbacks that finish a wait.
  void signal() const { pa_threaded_mainloop_signal(m_loop, 0); }

 private:
  Connection() = default;

  pa_threaded_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
};

}  // namespace sorvalen::platform::pulse
