// Which outputs the system audio records: what every output plays, each
// sound once. A stream is kept on the monitor of every output for the whole
// recording, so a sound that starts anywhere is caught from its first
// moment; the mix counts the outputs whose sound is heard there. An output
// is left out of the mix only where it is shown that its sound reaches
// another recorded output; where that is in doubt it is mixed: a sound
// counted twice is a fault, a sound lost is worse.
// - An output whose monitor one of the server's modules reads (the feed of
//   a remapped, virtual microphone, or of a loopback to another output) is
//   a path to somewhere else, not something the user hears: no stream.
// - An output that passes its sound on to another recorded output is heard
//   where its sound plays: listened to, not mixed. The server shows it by a
//   playback stream tied to it: one of its own module's (a combined output,
//   an echo canceller's output), one of its link group's (the same on
//   PipeWire, whose modules and loopbacks are tied only so), or one tied the
//   same way to a reader of its monitor. A sound passed on only to outputs
//   that are not recorded (a virtual microphone's feed) is mixed where it
//   was played, so that it is not lost.
// - An output that plays nothing but such copies, each of which another
//   kept output plays too (the second destination of a combined output), is
//   listened to, not mixed: its sound is heard there. Of two such outputs
//   the first in the server's order is kept.
// - A program's client alone shows nothing: one that records an output's
//   monitor and plays on another may pass that sound on (an effects
//   program) or play something else (a screen recorder, a browser sharing
//   the screen with its sound while the call plays on a headset). Such an
//   output is mixed, and names the outputs where its sound may be heard;
//   only its sound, compared with theirs (MonitorMatch), can leave it out.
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
    std::optional<std::string> link_group{};  // the nodes it belongs with (PipeWire)
  };
  // What ties a stream to others of its kind: the module that made it (none
  // for a program's), the program's client, its link group (PipeWire).
  struct Ties {
    std::optional<uint32_t> module;
    std::optional<uint32_t> client{};
    std::optional<std::string> link_group{};
  };
  struct Stream {
    uint32_t output = 0;  // the output it plays on
    Ties ties;
  };
  struct Reader {
    uint32_t source = 0;  // the source it records
    Ties ties;
  };
  std::vector<Output> outputs;
  std::vector<Stream> streams;  // playback streams
  std::vector<Reader> readers;  // record streams
};

struct RecordedOutput {
  std::string id;
  bool mixed = true;  // its sound goes into the channel
  // Recorded outputs a program may pass its sound on to (it records this
  // output's monitor and plays there), in the server's order: the output
  // is left out only while its sound is heard in one of them.
  std::vector<std::string> heard_in{};
  friend bool operator==(const RecordedOutput&, const RecordedOutput&) = default;
};

// The outputs whose monitors are recorded, in the server's order.
std::vector<RecordedOutput> recorded_outputs(const PlayedState& state);

}  // namespace sorvalen::platform
