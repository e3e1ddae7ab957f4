#include "platform/played_outputs.h"

#include <gtest/gtest.h>

namespace sorvalen::platform {
namespace {

// speaker (monitor 10), headset (monitor 11), micfeed (monitor 12, made by
// module 7 and read by module 8's remapped microphone), combined (monitor 13,
// made by module 9, whose streams play on speaker and micfeed).
PlayedState desktop() {
  PlayedState s;
  s.outputs = {{1, "speaker", 10, std::nullopt}, {2, "headset", 11, 5}, {3, "micfeed", 12, 7}, {4, "combined", 13, 9}};
  s.readers = {{12, 8}, {10, std::nullopt}};  // the virtual microphone; a program recording the speaker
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
      {"programs on outputs change nothing", {{2, std::nullopt}, {1, std::nullopt}, {3, std::nullopt}}, all},
      {"a combined output is heard where its streams play",
       {{4, std::nullopt}, {1, 9}, {3, 9}},
       {{"speaker", true}, {"headset", true}, {"combined", false}}},
      {"an output whose module's stream plays on it is still heard", {{2, 5}}, all},
      {"another module's stream passes nothing on", {{1, 7}}, all},
  };
  for (const auto& c : cases) {
    PlayedState s = desktop();
    s.streams = c.streams;
    EXPECT_EQ(recorded_outputs(s), c.recorded) << c.name;
  }
}

TEST(RecordedOutputs, NoOutputsRecordNothing) {
  EXPECT_TRUE(recorded_outputs(PlayedState{}).empty());
  PlayedState s = desktop();
  s.readers.push_back({10, 3});
  s.readers.push_back({11, 3});
  s.readers.push_back({13, 3});
  EXPECT_TRUE(recorded_outputs(s).empty());
}

}  // namespace
}  // namespace sorvalen::platform
