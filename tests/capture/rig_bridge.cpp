// An effects program for the capture rig: one client of the sound server
// that records an output's monitor and plays what it hears on another
// output, as a program that processes the sound of one device for another
// does. Runs until it is killed or the server goes away.
//   rig_bridge SOURCE SINK     e.g. rig_bridge effects.monitor speaker
// Given a SOUND (raw float32 stereo at 48 kHz) it plays that sound over and
// over instead and drops what it records: one client that records an
// output while it plays something else on another, as a screen recorder
// sharing the speakers' sound while the call plays on a headset does.
//   rig_bridge SOURCE SINK SOUND   e.g. rig_bridge speaker.monitor headset call.raw
// PULSE_SERVER names the server. Prints "ready" once both streams run, then
// a line (on the steady clock) for each hole in what it recorded and each
// time its output ran dry: the program's own losses, told apart from the
// recorder's.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

struct Bridge {
  const char* source = nullptr;
  const char* sink = nullptr;
  pa_mainloop* loop = nullptr;
  pa_stream* record = nullptr;
  pa_stream* playback = nullptr;
  int ready = 0;
  std::vector<char> sound;  // played instead of what is heard, when given
  size_t played = 0;        // where in it the next write starts
};

double steady_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const pa_sample_spec kSpec{PA_SAMPLE_FLOAT32LE, 48000, 2};

void quit(Bridge& b, int code) { pa_mainloop_quit(b.loop, code); }

void on_read(pa_stream* stream, size_t, void* userdata) {
  auto& b = *static_cast<Bridge*>(userdata);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    if (!data) {
      std::printf("hole of %zu bytes at %.3f\n", bytes, steady_s());
      std::fflush(stdout);
    } else if (b.sound.empty()) {
      pa_stream_write(b.playback, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    }
    pa_stream_drop(stream);
  }
}

void on_write(pa_stream* stream, size_t bytes, void* userdata) {
  auto& b = *static_cast<Bridge*>(userdata);
  while (bytes > 0) {
    const size_t n = std::min(bytes, b.sound.size() - b.played);
    pa_stream_write(stream, b.sound.data() + b.played, n, nullptr, 0, PA_SEEK_RELATIVE);
    b.played = (b.played + n) % b.sound.size();
    bytes -= n;
  }
}

void on_stream_state(pa_stream* stream, void* userdata) {
  auto& b = *static_cast<Bridge*>(userdata);
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      if (++b.ready == 2) {
        std::puts("ready");
        std::fflush(stdout);
      }
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: quit(b, 1); break;
    default: break;
  }
}

void open_streams(pa_context* context, Bridge& b) {
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &kSpec));
  // Enough that a busy machine seldom lets it run dry: a program that runs
  // dry plays the rest of its sound later, and the delay it passes the
  // sound on with grows.
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(150'000, &kSpec));
  b.playback = pa_stream_new(context, "bridge out", &kSpec, nullptr);
  b.record = pa_stream_new(context, "bridge in", &kSpec, nullptr);
  if (!b.playback || !b.record) {
    quit(b, 1);
    return;
  }
  pa_stream_set_state_callback(b.playback, on_stream_state, &b);
  pa_stream_set_state_callback(b.record, on_stream_state, &b);
  pa_stream_set_read_callback(b.record, on_read, &b);
  if (!b.sound.empty()) pa_stream_set_write_callback(b.playback, on_write, &b);
  pa_stream_set_underflow_callback(
      b.playback,
      [](pa_stream*, void*) {
        std::printf("ran dry at %.3f\n", steady_s());
        std::fflush(stdout);
      },
      nullptr);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(b.playback, b.sink, &attr, flags, nullptr, nullptr) < 0 ||
      pa_stream_connect_record(b.record, b.source, &attr, flags) < 0)
    quit(b, 1);
}

void on_context_state(pa_context* context, void* userdata) {
  auto& b = *static_cast<Bridge*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: open_streams(context, b); break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: quit(b, 1); break;
    default: break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s SOURCE SINK [SOUND]\n", argv[0]);
    return 2;
  }
  Bridge b;
  b.source = argv[1];
  b.sink = argv[2];
  if (argc == 4) {
    std::ifstream in(argv[3], std::ios::binary);
    b.sound.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    b.sound.resize(b.sound.size() - b.sound.size() % pa_frame_size(&kSpec));
    if (b.sound.empty()) {
      std::fprintf(stderr, "%s: no sound in %s\n", argv[0], argv[3]);
      return 2;
    }
  }
  b.loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(b.loop), "rig-bridge");
  pa_context_set_state_callback(context, on_context_state, &b);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return 1;
  int code = 0;
  pa_mainloop_run(b.loop, &code);
  return code;
}
