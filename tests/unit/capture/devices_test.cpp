/*
 * Checks how a microphone is picked from a device snapshot and how the device lists are built from
 * one. The choice tests hand hand-made snapshots straight to `choose_input_device` and compare the
 * chosen id, the error text and the captured log lines. The list tests go through
 * `FakeAudioSystem`, which serves a prepared snapshot or fails, so neither path depends on the
 * machine's real devices.
 */
#include "capture/devices.h"

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "capture_test_support.h"
#include "platform/fake/fake_audio_system.h"

namespace sorvalen {
namespace {

using platform::AudioDevice;
using platform::DeviceSnapshot;

// The two flags are input then output, so this device can only be recorded from. A name of
// `std::nullopt` stands for one that could not be read.
AudioDevice input(std::string id, std::optional<std::string> name) {
  return AudioDevice{std::move(id), std::move(name), true, false};
}
AudioDevice output(std::string id, std::optional<std::string> name) {
  return AudioDevice{std::move(id), std::move(name), false, true};
}

TEST(MicChoice, FollowsConfiguredNameThenHintsThenDefault) {
  struct Case {
    const char* name;
    DeviceSnapshot snapshot;
    std::optional<std::string> configured;
    std::optional<std::string> chosen_id;  // none: the choice fails
    const char* logged;                    // a line the choice must log, or ""
  };
  // The default input is deliberately not the device the hints pick: "int" proves a hint decided,
  // while "usb" can only come from the configured name.
  const DeviceSnapshot usual{{input("usb", "USB Headset"), input("int", "Built-in Audio Analog Stereo"),
                              output("spk", "Built-in Speakers")},
                             "usb", "spk"};
  // Each snapshot gives the devices, then the default input id, then the default output id. In the
  // monitor case the default "spk.monitor" matches no listed device, and the choice fails even
  // though "Webcam" is an input: an arbitrary input is never taken.
  const std::vector<Case> cases = {
      {"configured name wins over hints", usual, "USB Headset", "usb", ""},
      {"letter case differs: automatic choice", usual, "usb headset", "int",
       "[mic] usb headset não encontrado; usando a escolha automática"},
      {"no configuration: hint", usual, std::nullopt, "int",
       "[mic] dispositivos disponíveis: [\"USB Headset\", \"Built-in Audio Analog Stereo\"]"},
      {"an output never matches", usual, "Built-in Speakers", "int", "não encontrado"},
      {"first listed hint wins",
       {{input("a", "Internal Mic"), input("b", "MacBook Pro Microphone")}, std::nullopt, std::nullopt},
       std::nullopt, "a", ""},
      {"hints are matched on Unicode lower case",
       // The Kelvin sign lower-cases to "k".
       {{input("x", "Webcam"), input("y", "MACBOO\u212A Microphone")}, "x", std::nullopt},
       std::nullopt, "y", ""},
      {"no hint: the default input",
       {{input("x", "Webcam"), input("y", "Headset")}, "y", std::nullopt}, std::nullopt, "y", ""},
      {"unreadable names are listed as ?",
       {{input("x", std::nullopt), input("y", "Headset")}, "x", std::nullopt}, std::nullopt, "x",
       "[mic] dispositivos disponíveis: [\"?\", \"Headset\"]"},
      {"default that is not an input (a monitor)",
       {{input("x", "Webcam"), output("spk", "Speakers")}, "spk.monitor", "spk"}, std::nullopt,
       std::nullopt, ""},
      {"no device at all", {}, "Anything", std::nullopt, "[mic] dispositivos disponíveis: []"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps a line logged by an earlier case from satisfying this
    // one.
    testing::LogCapture logs;
    auto chosen = audio::choose_input_device(c.snapshot, c.configured);
    if (c.chosen_id) {
      // The assertion ends the test here on failure, before `chosen` is dereferenced below.
      ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().full();
      EXPECT_EQ(chosen->id, *c.chosen_id) << c.name;
    } else {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error().full(), "Nenhum dispositivo de entrada (microfone) encontrado.");
    }
    if (*c.logged) {
      EXPECT_TRUE(logs.has(c.logged)) << c.name << "\n" << logs.dump();
    }
  }
}

TEST(DeviceLists, KeepFirstOfEachNameAndMarkDefaults) {
  platform::FakeAudioSystem::Setup setup;
  // "Headset" comes twice among the inputs, so "h" is dropped there but still opens the outputs.
  // The nameless "m2" is left out, and "s2" repeats "Speakers", which leaves two entries on each
  // side.
  setup.snapshot = {{input("m1", "Headset"), AudioDevice{"h", "Headset", true, true},
                     output("s1", "Speakers"), input("m2", std::nullopt), input("m3", "Webcam"),
                     output("s2", "Speakers")},
                    "m3", std::nullopt};
  platform::FakeAudioSystem fake(setup);
  auto lists = commands::list_audio_devices(fake);
  ASSERT_EQ(lists.inputs.size(), 2u);
  EXPECT_EQ(lists.inputs[0].name, "Headset");
  EXPECT_FALSE(lists.inputs[0].is_default);
  EXPECT_EQ(lists.inputs[1].name, "Webcam");
  EXPECT_TRUE(lists.inputs[1].is_default);
  // A device with inputs and outputs is in both lists; no default output.
  ASSERT_EQ(lists.outputs.size(), 2u);
  EXPECT_EQ(lists.outputs[0].name, "Headset");
  EXPECT_EQ(lists.outputs[1].name, "Speakers");
  EXPECT_FALSE(lists.outputs[0].is_default || lists.outputs[1].is_default);
}

TEST(DeviceLists, NoServerGivesEmptyLists) {
  platform::FakeAudioSystem::Setup setup;
  // A failed device query must come back as empty lists, not as an error the caller has to handle.
  setup.devices_fail = true;
  platform::FakeAudioSystem fake(setup);
  auto lists = commands::list_audio_devices(fake);
  EXPECT_TRUE(lists.inputs.empty());
  EXPECT_TRUE(lists.outputs.empty());
  // The process's sound server before start-up installs one.
  auto none = commands::list_audio_devices();
  EXPECT_TRUE(none.inputs.empty() && none.outputs.empty());
}

}  // namespace
}  // namespace sorvalen
