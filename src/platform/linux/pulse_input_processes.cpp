// Processes taking audio input: PulseAudio's source outputs (recording
// streams) that are not corked, with the process id and binary name their
// client gave (application.process.id, application.process.binary) and the
// executable read from /proc/PID/exe.
#include <cstdlib>
#include <mutex>

#include "platform/call_probe.h"
#include "platform/linux/pulse_connection.h"

namespace sorvalen::platform {
namespace {

using pulse::Connection;

constexpr const char* kClientName = "Sorvalen call detection";

struct Listing {
  const Connection* conn = nullptr;
  std::vector<InputProcess> out;
};

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  if (eol != 0 || !info) {
    l->conn->signal();
    return;
  }
  if (info->corked) return;
  InputProcess p;
  p.pid = pulse::process_id(info->proplist).value_or(0);
  if (const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) p.binary = binary;
  l->out.push_back(std::move(p));
}

class PulseInputProcesses final : public InputProcesses {
 public:
  Result<std::vector<InputProcess>> list() override {
    std::lock_guard guard(m_mutex);
    if (!m_conn) {
      auto opened = Connection::open(kClientName);
      if (!opened) return fail(std::move(opened).error().context("lista de processos de áudio"));
      m_conn = std::move(*opened);
    }
    Listing l;
    l.conn = m_conn.get();
    bool ok = false;
    std::string error;
    {
      Connection::Lock lock(*m_conn);
      ok = m_conn->wait(pa_context_get_source_output_info_list(m_conn->context(), on_source_output, &l));
      if (!ok) error = m_conn->last_error();
    }
    if (!ok) {
      // The server went away or restarted: connect again at the next scan.
      m_conn.reset();
      return fail("lista de processos de áudio: " + error);
    }
    for (InputProcess& p : l.out) p.executable = process_executable(p.pid);
    return std::move(l.out);
  }

 private:
  std::mutex m_mutex;
  std::unique_ptr<Connection> m_conn;
};

}  // namespace

std::shared_ptr<InputProcesses> make_system_input_processes() { return std::make_shared<PulseInputProcesses>(); }

}  // namespace sorvalen::platform
