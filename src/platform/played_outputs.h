// Which outputs the system audio records: what every output plays. An
// output is recorded while a program plays on it; with nothing playing
// anywhere, the default output is (so a sound that starts there is caught
// from its first moment).
//
// Not every playback stream is a program's own sound, and counting the
// others would record the same sound twice:
// - streams of the server's modules (a loopback, a combined output, an echo
//   canceller) only pass on sound that is already recorded where it was
//   first played;
// - an output whose monitor a module reads (the feed of a remapped, virtual
//   microphone, or of a loopback to another output) is a path to somewhere
//   else, not something the user hears;
// - corked (paused) streams play nothing;
// - this app's own playback (the recordings it plays back) does not bring
//   in an output of its own: it is in the recording only when it plays on an
//   output that is recorded anyway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/playback_route.h"

namespace sorvalen::platform {

// The sound server's playback, as read by the system audio.
struct PlayedState {
  struct Output {
    uint32_t index = 0;
    std::string id;          // the server's own name
    uint32_t monitor = 0;    // its monitor's source index
  };
  struct Stream {
    uint32_t output = 0;          // the output it plays on
    bool module = false;          // one of the server's modules, not a program
    bool corked = false;
    std::optional<int64_t> pid;   // the process its client named
  };
  struct Reader {
    uint32_t source = 0;  // the source it records
    bool module = false;  // one of the server's modules, not a program
  };
  std::vector<Output> outputs;
  std::vector<Stream> streams;   // playback streams
  std::vector<Reader> readers;   // record streams
  std::optional<std::string> default_output;
};

// The ids of the outputs to record, in the server's order; the default
// output alone when nothing plays; empty when there is no output at all.
// `self` and `lookup` tell this app's own playback (is_app_web_process).
std::vector<std::string> played_outputs(const PlayedState& state, int64_t self, const ProcessLookup& lookup);

}  // namespace sorvalen::platform
