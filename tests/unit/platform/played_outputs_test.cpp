#include "platform/played_outputs.h"

#include <gtest/gtest.h>

#include <ostream>

namespace sorvalen::platform {
namespace {

using Ties = PlayedState::Ties;

}  // namespace

void PrintTo(const RecordedOutput& o, std::ostream* out) {
  *out << o.id << (o.mixed ? " mixed" : " not mixed");
  for (const auto& d : o.heard_in) *out << " heard in " << d;
}

namespace {

Ties module(uint32_t m) { return Ties{m}; }
Ties client(uint32_t c) { return Ties{std::nullopt, c}; }
Ties group(const char* g) { return Ties{std::nullopt, std::nullopt, g}; }

// speaker (monitor 10), headset (monitor 11), micfeed (monitor 12, made by
// module 7 and read by module 8's remapped microphone), combined (monitor 13,
// made by module 9, whose streams play on speaker and micfeed).
PlayedState desktop() {
  PlayedState s;
  s.outputs = {{1, "speaker", 10, std::nullopt}, {2, "headset", 11, 5}, {3, "micfeed", 12, 7}, {4, "combined", 13, 9}};
  s.readers = {{12, module(8)}, {10, client(30)}};  // the virtual microphone; a program recording the speaker
  return s;
}

TEST(RecordedOutputs, EveryOutputEachSoundOnce) {
  using Stream = PlayedState::Stream;
  struct Case {
    const char* name;
    std::vector<Stream> streams;
    std::vector<RecordedOutput> recorded;
  };
  const std::vector<RecordedOutput> all = {{"speaker", true}, {"headset", true}, {"combined", true}};
  const std::vector<Case> cases = {
      {"nothing plays: every output but the virtual microphone's feed", {}, all},
      {"programs on outputs change nothing", {{2, client(31)}, {1, client(32)}, {3, client(33)}}, all},
      {"a combined output is heard where its streams play",
       {{4, client(31)}, {1, module(9)}, {3, module(9)}},
       {{"speaker", true}, {"headset", true}, {"combined", false}}},
      {"an output whose module's stream plays on it is still heard", {{2, module(5)}}, all},
      {"another module's stream passes nothing on", {{1, module(7)}}, all},
      // What it plays there may be the speaker's sound (an effects program)
      // or another (a screen recorder): only the sound can tell.
      {"the program recording the speaker plays on the headset: the speaker stays, its sound compared there",
       {{2, client(30)}},
       {{"speaker", true, {"headset"}}, {"headset", true}, {"combined", true}}},
      {"the program recording the speaker plays on the headset and the speaker",
       {{1, client(30)}, {2, client(30)}, {1, client(31)}},
       {{"speaker", true, {"headset"}}, {"headset", true}, {"combined", true}}},
      {"the program recording the speaker plays on the headset and through the combined output",
       {{2, client(30)}, {4, client(30)}, {1, module(9)}},
       {{"speaker", true, {"headset", "combined"}}, {"headset", true}, {"combined", false}}},
      {"another program plays on the headset, the one recording the speaker on it",
       {{2, client(31)}, {1, client(30)}},
       all},
      {"the program recording the speaker plays on the speaker itself", {{1, client(30)}}, all},
      {"another program plays on the headset", {{2, client(31)}}, all},
      {"the program recording the speaker plays only into the virtual microphone's feed: the speaker stays",
       {{3, client(30)}},
       all},
      {"a combined output passing its sound only to the virtual microphone's feed is kept",
       {{3, module(9)}},
       all},
  };
  for (const auto& c : cases) {
    PlayedState s = desktop();
    s.streams = c.streams;
    EXPECT_EQ(recorded_outputs(s), c.recorded) << c.name;
  }
}

// A combined output plays its sound on several outputs at once. Where two
// of them are recorded, one of them plays nothing else and is left out; an
// output that plays anything else besides is kept, even if the combined
// sound is then counted twice: a sound lost is worse.
TEST(RecordedOutputs, ACombinedOutputOnTwoRecordedOutputsIsHeardOnce) {
  using Stream = PlayedState::Stream;
  struct Case {
    const char* name;
    std::vector<Stream> streams;
    std::vector<RecordedOutput> recorded;
  };
  const std::vector<Case> cases = {
      {"only the combined sound on both: the first output is kept",
       {{4, client(31)}, {1, module(9)}, {2, module(9)}},
       {{"speaker", true}, {"headset", false}, {"combined", false}}},
      {"also on the virtual microphone's feed, which is not recorded",
       {{1, module(9)}, {3, module(9)}, {2, module(9)}},
       {{"speaker", true}, {"headset", false}, {"combined", false}}},
      {"a program on the first output: the other is left out",
       {{1, module(9)}, {2, module(9)}, {1, client(31)}},
       {{"speaker", true}, {"headset", false}, {"combined", false}}},
      {"a program on the second output: the first is left out",
       {{1, module(9)}, {2, module(9)}, {2, client(31)}},
       {{"speaker", false}, {"headset", true}, {"combined", false}}},
      {"programs on both: both kept",
       {{1, module(9)}, {2, module(9)}, {1, client(31)}, {2, client(32)}},
       {{"speaker", true}, {"headset", true}, {"combined", false}}},
      {"the headset's own module plays on it too: the speaker, which plays nothing else, is left out",
       {{1, module(9)}, {2, module(9)}, {2, module(5)}},
       {{"speaker", false}, {"headset", true}, {"combined", false}}},
      {"the headset passes its own sound on to the speaker too: the speaker alone",
       {{1, module(9)}, {2, module(9)}, {1, module(5)}},
       {{"speaker", true}, {"headset", false}, {"combined", false}}},
  };
  for (const auto& c : cases) {
    PlayedState s = desktop();
    s.streams = c.streams;
    EXPECT_EQ(recorded_outputs(s), c.recorded) << c.name;
  }
}

// On PipeWire a module loaded through the server's commands, or a loopback
// of its own tools, makes outputs and streams that no module or client owns:
// they belong together only by their link group.
TEST(RecordedOutputs, OutputsTiedByALinkGroupPassTheirSoundOn) {
  using Stream = PlayedState::Stream;
  using Reader = PlayedState::Reader;
  struct Case {
    const char* name;
    std::vector<Stream> streams;
    std::vector<Reader> readers;
    std::vector<RecordedOutput> recorded;
  };
  const std::vector<Case> cases = {
      {"an echo canceller's output plays on the speaker",
       {{1, group("echo-cancel-1")}},
       {{20, group("echo-cancel-1")}},  // it also reads the microphone (source 20)
       {{"speaker", true}, {"echo-cancel-sink", false}, {"loop", true}}},
      {"a loopback output plays on the speaker",
       {{1, group("loopback-2")}},
       {},
       {{"speaker", true}, {"echo-cancel-sink", true}, {"loop", false}}},
      {"a loopback that records the speaker's monitor and plays on the loop output",
       {{6, group("loopback-3")}},
       {{10, group("loopback-3")}},
       {{"speaker", false}, {"echo-cancel-sink", true}, {"loop", true}}},
      {"another link group's stream passes nothing on", {{1, group("loopback-9")}}, {}, 
       {{"speaker", true}, {"echo-cancel-sink", true}, {"loop", true}}},
  };
  for (const auto& c : cases) {
    PlayedState s;
    s.outputs = {{1, "speaker", 10, std::nullopt},
                 {5, "echo-cancel-sink", 14, std::nullopt, "echo-cancel-1"},
                 {6, "loop", 15, std::nullopt, "loopback-2"}};
    s.streams = c.streams;
    s.readers = c.readers;
    EXPECT_EQ(recorded_outputs(s), c.recorded) << c.name;
  }
}

TEST(RecordedOutputs, NoOutputsRecordNothing) {
  EXPECT_TRUE(recorded_outputs(PlayedState{}).empty());
  PlayedState s = desktop();
  s.readers.push_back({10, module(3)});
  s.readers.push_back({11, module(3)});
  s.readers.push_back({13, module(3)});
  EXPECT_TRUE(recorded_outputs(s).empty());
}

}  // namespace
}  // namespace sorvalen::platform
