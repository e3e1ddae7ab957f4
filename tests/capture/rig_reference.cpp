// The capture rig's witness of what a source played, and when: records the
// source as another client does (mono 16-bit at 48 kHz, 20 ms fragments)
// into RAW, and for every piece read writes to TIMES the steady clock's time
// it arrived at (seconds of CLOCK_MONOTONIC) and the frames read so far. A
// sound server that loses time for its clients (a loaded machine, a graph
// rebuilt) hands over its audio without that time; the times show where it
// was lost, so that a test can place what the witness heard where it was
// played. Runs until it is killed (SIGTERM ends it cleanly) or the server
// goes away.
//   rig_reference SOURCE RAW TIMES
// PULSE_SERVER names the server.
#include <pulse/pulseaudio.h>
#include <time.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const pa_sample_spec kSpec{PA_SAMPLE_S16LE, 48000, 1};

struct Witness {
  pa_mainloop* loop = nullptr;
  const char* source = nullptr;
  FILE* raw = nullptr;
  FILE* times = nullptr;
  unsigned long long frames = 0;
};

double seconds_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void on_read(pa_stream* stream, size_t, void* userdata) {
  auto& w = *static_cast<Witness*>(userdata);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    const double at = seconds_now();
    if (data) {
      std::fwrite(data, 1, bytes, w.raw);
    } else {
      const std::vector<char> zeros(bytes, 0);  // a hole: time without sound
      std::fwrite(zeros.data(), 1, bytes, w.raw);
    }
    w.frames += bytes / pa_frame_size(&kSpec);
    std::fprintf(w.times, "%.6f %llu\n", at, w.frames);
    pa_stream_drop(stream);
  }
  std::fflush(w.raw);
  std::fflush(w.times);
}

void on_stream_state(pa_stream* stream, void* userdata) {
  auto& w = *static_cast<Witness*>(userdata);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) pa_mainloop_quit(w.loop, 1);
}

void on_context_state(pa_context* context, void* userdata) {
  auto& w = *static_cast<Witness*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      pa_buffer_attr attr;
      std::memset(&attr, 0xff, sizeof attr);
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &kSpec));
      pa_stream* stream = pa_stream_new(context, "rig witness", &kSpec, nullptr);
      if (!stream) {
        pa_mainloop_quit(w.loop, 1);
        return;
      }
      pa_stream_set_state_callback(stream, on_stream_state, &w);
      pa_stream_set_read_callback(stream, on_read, &w);
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      if (pa_stream_connect_record(stream, w.source, &attr, flags) < 0) pa_mainloop_quit(w.loop, 1);
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: pa_mainloop_quit(w.loop, 1); break;
    default: break;
  }
}

pa_mainloop* g_loop = nullptr;
void on_signal(pa_mainloop_api*, pa_signal_event*, int, void*) { pa_mainloop_quit(g_loop, 0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOURCE RAW TIMES\n", argv[0]);
    return 2;
  }
  Witness w;
  w.source = argv[1];
  w.raw = std::fopen(argv[2], "wb");
  w.times = std::fopen(argv[3], "w");
  if (!w.raw || !w.times) return 1;
  w.loop = g_loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(w.loop);
  pa_signal_init(api);
  pa_signal_new(SIGTERM, on_signal, nullptr);
  pa_context* context = pa_context_new(api, "rig-witness");
  pa_context_set_state_callback(context, on_context_state, &w);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return 1;
  int code = 0;
  pa_mainloop_run(w.loop, &code);
  std::fclose(w.raw);
  std::fclose(w.times);
  return code;
}
