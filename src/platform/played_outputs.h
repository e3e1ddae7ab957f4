// Which outputs the system audio records: what every output plays, each
// sound once. A stream is kept on the monitor of every output for the whole
// recording, so a sound that starts anywhere is caught from its first
// moment; the mix counts the outputs whose sound is heard there:
// - an output whose monitor one of the server's modules reads (the feed of a
//   remapped, virtual microphone, or of a loopback to another output) is a
//   path to somewhere else, not something the user hears: no stream;
// - an output that passes its sound on to other outputs through its own
//   module's streams (a combined output, an echo canceller's output) is
//   heard where those streams play: listened to, not mixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvalen::platform {

// The sound server's outputs and streams, as read by the system audio.
struct PlayedState {
  struct Output {
    uint32_t index = 0;
    std::string id;                 // the server's own name
    uint32_t monitor = 0;           // its monitor's source index
    std::optional<uint32_t> module; // the module that made it, if any
  };
  struct Stream {
    uint32_t output = 0;            // the output it plays on
    std::optional<uint32_t> module; // the module that made it; none for a program's
  };
  struct Reader {
    uint32_t source = 0;            // the source it records
    std::optional<uint32_t> module; // the module that made it; none for a program's
  };
  std::vector<Output> outputs;
  std::vector<Stream> streams;  // playback streams
  std::vector<Reader> readers;  // record streams
};

struct RecordedOutput {
  std::string id;
  bool mixed = true;  // its sound goes into the channel
  friend bool operator==(const RecordedOutput&, const RecordedOutput&) = default;
};

// The outputs whose monitors are recorded, in the server's order.
std::vector<RecordedOutput> recorded_outputs(const PlayedState& state);

}  // namespace sorvalen::platform
