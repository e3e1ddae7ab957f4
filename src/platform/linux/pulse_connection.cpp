/*
 * Turns PulseAudio's callback-driven client API into blocking calls with a deadline. A caller
 * holding the loop's lock starts a request and sleeps in wait_until, which releases the lock while
 * it sleeps; callbacks on the loop's thread record their result and signal, and the caller wakes
 * to test its condition again. Connecting, waiting for an operation and done() all go through that
 * one wait. It also records whether it ran out of time, which decides the text last_error() gives.
 */
#include "platform/linux/pulse_connection.h"

#include <cstdio>
#include <cstdlib>

#include "base/texts.h"

namespace sorvalen::platform::pulse {
namespace {

void on_context_state(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

struct Timer {
  pa_threaded_mainloop* loop = nullptr;
  bool fired = false;
};

void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* t = static_cast<Timer*>(userdata);
  t->fired = true;
  pa_threaded_mainloop_signal(t->loop, 0);
}

}  // namespace

std::optional<int64_t> process_id(const pa_proplist* props) {
  const char* pid = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!pid) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(pid, &end, 10);
  // The whole string must be a number: "1234" gives 1234, "12a" stops at the 'a' and gives none,
  // and an empty string parses as 0 and is refused with the other non-positive values.
  if (!end || *end != '\0' || value <= 0) return std::nullopt;
  return value;
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  char seconds[32];
  // Whole seconds print without a fraction: 5000 ms gives "5", 1500 ms gives "1.5".
  if (timeout.count() % 1000 == 0) {
    std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(timeout.count() / 1000));
  } else {
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(timeout.count()) / 1000.0);
  }
  return std::string(texts::pick("o servidor de som não respondeu em ", "the sound server did not answer within ")) +
         seconds + " s";
}

Result<std::unique_ptr<Connection>> Connection::open(const char* client_name, std::chrono::milliseconds timeout) {
  std::unique_ptr<Connection> c(new Connection());
  c->m_timeout = timeout;
  c->m_loop = pa_threaded_mainloop_new();
  if (!c->m_loop) return fail("pa_threaded_mainloop_new failed");
  // Set only once the loop exists, so after a failed creation the destructor takes its early
  // return and never touches a null loop.
  c->m_owns_loop = true;
  pa_threaded_mainloop_set_name(c->m_loop, "sorvalen-pulse");
  if (pa_threaded_mainloop_start(c->m_loop) < 0) return fail("pa_threaded_mainloop_start failed");
  // Declared after `c`, so when connect fails the lock is released before `c` is destroyed; the
  // destructor takes the lock itself and joins the loop's thread.
  Lock lock(*c);
  SV_CHECK(c->connect(client_name));
  return c;
}

Result<std::unique_ptr<Connection>> Connection::open_beside(const char* client_name) const {
  std::unique_ptr<Connection> c(new Connection());
  c->m_timeout = m_timeout;
  // m_owns_loop stays false: the loop must outlive this connection, and the destructor leaves it
  // running.
  c->m_loop = m_loop;
  SV_CHECK(c->connect(client_name));
  return c;
}

Status Connection::connect(const char* client_name) {
  m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), client_name);
  if (!m_context) return fail("pa_context_new failed");
  pa_context_set_state_callback(m_context, on_context_state, m_loop);
  if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(last_error());
  const bool settled = wait_until([this] {
    const pa_context_state_t state = pa_context_get_state(m_context);
    // A failed or terminated context also ends the wait, so a refused connection is reported at
    // once and not at the deadline.
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled || pa_context_get_state(m_context) != PA_CONTEXT_READY) return fail(last_error());
  return {};
}

Connection::~Connection() {
  if (!m_owns_loop) {  // the loop's lock is held
    if (m_context) {
      pa_context_set_state_callback(m_context, nullptr, nullptr);
      pa_context_disconnect(m_context);
      pa_context_unref(m_context);
    }
    return;
  }
  if (m_context) {
    {
      // The lock covers only the disconnect. Stopping the loop joins its thread, which needs this
      // lock to finish, so holding it any longer would deadlock.
      Lock lock(*this);
      pa_context_set_state_callback(m_context, nullptr, nullptr);
      pa_context_disconnect(m_context);
    }
  }
  pa_threaded_mainloop_stop(m_loop);
  if (m_context) pa_context_unref(m_context);
  pa_threaded_mainloop_free(m_loop);
}

bool Connection::wait_until(const std::function<bool()>& done) const { return wait_until(done, m_timeout); }

bool Connection::wait_until(const std::function<bool()>& done, std::chrono::milliseconds within) const {
  m_timed_out = false;
  if (done()) return true;
  Timer timer{m_loop, false};
  const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(within).count());
  pa_time_event* event = pa_context_rttime_new(m_context, pa_rtclock_now() + usec, on_timer, &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(m_loop);
  // `timer` lives on this stack frame, so its event must be gone before returning.
  if (event) pa_threaded_mainloop_get_api(m_loop)->time_free(event);
  // An answer that arrived together with the timer still counts as success.
  if (done()) return true;
  m_timed_out = true;
  return false;
}

bool Connection::wait(pa_operation* op) const {
  if (!op) return false;
  const bool ended = wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  // Cancelling keeps a late answer from calling back with userdata that may be a local of the
  // caller, as `answer` in done() is.
  if (!ended) pa_operation_cancel(op);
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

namespace {
struct Answer {
  bool ok = false;
  const Connection* conn = nullptr;
};
void on_answer(pa_context*, int success, void* userdata) {
  auto* a = static_cast<Answer*>(userdata);
  a->ok = success != 0;
  a->conn->signal();
}
}  // namespace

bool Connection::done(const std::function<pa_operation*(pa_context_success_cb_t, void*)>& start) const {
  Answer answer;
  answer.conn = this;
  return wait(start(on_answer, &answer)) && answer.ok;
}

std::string Connection::last_error() const {
  if (m_timed_out) return timeout_text(m_timeout);
  return pa_strerror(m_context ? pa_context_errno(m_context) : PA_ERR_INTERNAL);
}

}  // namespace sorvalen::platform::pulse
