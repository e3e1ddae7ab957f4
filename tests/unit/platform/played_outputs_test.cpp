#include "platform/played_outputs.h"

#include <gtest/gtest.h>

namespace sorvalen::platform {
namespace {

constexpr int64_t kSelf = 100;

// speaker (default, monitor 10), headset (monitor 11), micfeed (monitor 12,
// read by a remapped microphone).
PlayedState desktop() {
  PlayedState s;
  s.outputs = {{1, "speaker", 10}, {2, "headset", 11}, {3, "micfeed", 12}};
  s.readers = {{12, true}, {10, false}};  // the virtual microphone; a program recording the speaker
  s.default_output = "speaker";
  return s;
}

std::optional<ProcessInfo> lookup(int64_t pid) {
  if (pid == 300) return ProcessInfo{kSelf, "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess"};
  if (pid == 400) return ProcessInfo{1, "/usr/lib/firefox-esr/firefox-esr"};
  return std::nullopt;
}

TEST(PlayedOutputs, EveryOutputAProgramPlaysOnOrTheDefaultWhenNothingPlays) {
  using Stream = PlayedState::Stream;
  struct Case {
    const char* name;
    std::vector<Stream> streams;
    std::vector<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {"nothing plays", {}, {"speaker"}},
      {"a browser on another output", {{2, false, false, 400}}, {"headset"}},
      {"programs on two outputs, in the server's order",
       {{2, false, false, 400}, {1, false, false, std::nullopt}},
       {"speaker", "headset"}},
      {"a paused stream plays nothing", {{2, false, true, 400}}, {"speaker"}},
      {"a module's stream passes on sound played elsewhere", {{2, true, false, std::nullopt}}, {"speaker"}},
      {"the feed of a virtual microphone is not heard", {{3, false, false, 400}}, {"speaker"}},
      {"the app's own playback brings in no output", {{2, false, false, 300}, {2, false, false, kSelf}}, {"speaker"}},
      {"the app's own playback beside a program's", {{2, false, false, 300}, {2, false, false, 400}}, {"headset"}},
  };
  for (const auto& c : cases) {
    PlayedState s = desktop();
    s.streams = c.streams;
    EXPECT_EQ(played_outputs(s, kSelf, lookup), c.recorded) << c.name;
  }
}

TEST(PlayedOutputs, NoDefaultOutputAndNothingPlayingRecordsNothing) {
  PlayedState s = desktop();
  s.default_output.reset();
  EXPECT_TRUE(played_outputs(s, kSelf, lookup).empty());
  s.default_output = "gone";
  EXPECT_TRUE(played_outputs(s, kSelf, lookup).empty());
}

}  // namespace
}  // namespace sorvalen::platform
