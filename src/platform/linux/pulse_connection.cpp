#include "platform/linux/pulse_connection.h"

namespace sorvalen::platform::pulse {
namespace {

void on_context_state(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const char* client_name) {
  std::unique_ptr<Connection> c(new Connection());
  c->m_loop = pa_threaded_mainloop_new();
  if (!c->m_loop) return fail("pa_threaded_mainloop_new failed");
  pa_threaded_mainloop_set_name(c->m_loop, "sorvalen-pulse");
  c->m_context = pa_context_new(pa_threaded_mainloop_get_api(c->m_loop), client_name);
  if (!c->m_context) return fail("pa_context_new failed");
  pa_context_set_state_callback(c->m_context, on_context_state, c->m_loop);
  if (pa_context_connect(c->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(c->last_error());
  if (pa_threaded_mainloop_start(c->m_loop) < 0) return fail("pa_threaded_mainloop_start failed");

  Lock lock(*c);
  for (;;) {
    pa_context_state_t state = pa_context_get_state(c->m_context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return fail(c->last_error());
    pa_threaded_mainloop_wait(c->m_loop);
  }
  return c;
}

Connection::~Connection() {
  if (m_context) {
    {
      Lock lock(*this);
      pa_context_set_state_callback(m_context, nullptr, nullptr);
      pa_context_disconnect(m_context);
    }
  }
  if (m_loop) pa_threaded_mainloop_stop(m_loop);
  if (m_context) pa_context_unref(m_context);
  if (m_loop) pa_threaded_mainloop_free(m_loop);
}

bool Connection::wait(pa_operation* op) const {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(m_loop);
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

std::string Connection::last_error() const {
  return pa_strerror(m_context ? pa_context_errno(m_context) : PA_ERR_INTERNAL);
}

}  // namespace sorvalen::platform::pulse
