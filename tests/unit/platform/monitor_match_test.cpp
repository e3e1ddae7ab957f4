#include "platform/monitor_match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <random>
#include <string>
#include <vector>

namespace sorvalen::platform {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t kRate = 8000;  // one channel; 8 values a millisecond
constexpr int kPerMs = kRate / 1000;

using Sound = std::vector<float>;  // one value per frame, from the recording's start

// Speech-like sound: noise in syllables of 80–300 ms, 40–400 ms apart, each
// at its own level up to `level`.
Sound speech(unsigned seed, int seconds, double level) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  Sound s(static_cast<size_t>(seconds) * kRate, 0.0f);
  size_t at = static_cast<size_t>(unit(rng) * 300) * kPerMs;
  while (at < s.size()) {
    const auto length = static_cast<size_t>(80 + unit(rng) * 220) * kPerMs;
    const double loud = level * (0.3 + 0.7 * unit(rng));
    for (size_t i = at; i < std::min(at + length, s.size()); ++i)
      s[i] = static_cast<float>(loud * (2 * unit(rng) - 1) * std::sqrt(3.0));
    at += length + static_cast<size_t>(40 + unit(rng) * 360) * kPerMs;
  }
  return s;
}

// A 440 Hz tone of `on_ms`, every `every_ms` from `first_ms`.
Sound beeps(int seconds, int first_ms, int on_ms, int every_ms, double level) {
  Sound s(static_cast<size_t>(seconds) * kRate, 0.0f);
  for (size_t i = 0; i < s.size(); ++i) {
    const long ms = static_cast<long>(i / kPerMs) - first_ms;
    if (ms >= 0 && ms % every_ms < on_ms)
      s[i] = static_cast<float>(level * std::sqrt(2.0) * std::sin(2 * M_PI * 440 * static_cast<double>(i) / kRate));
  }
  return s;
}

Sound silence(int seconds) { return Sound(static_cast<size_t>(seconds) * kRate, 0.0f); }

// `s` played `delay_ms` later, at `gain`.
Sound later(const Sound& s, int delay_ms, double gain = 1.0) {
  Sound out(s.size(), 0.0f);
  const size_t d = static_cast<size_t>(delay_ms) * kPerMs;
  for (size_t i = d; i < s.size(); ++i) out[i] = static_cast<float>(gain * s[i - d]);
  return out;
}

Sound sum(const Sound& a, const Sound& b) {
  Sound out(a);
  for (size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] += b[i];
  return out;
}

// `a` until `ms`, `b` from then on.
Sound until(const Sound& a, int ms, const Sound& b) {
  Sound out(b);
  std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(ms) * kPerMs, out.begin());
  return out;
}

// The faint noise an idle output carries, about -70 dBFS.
Sound dither(unsigned seed, int seconds) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-0.0005f, 0.0005f);
  Sound s(static_cast<size_t>(seconds) * kRate);
  for (float& v : s) v = unit(rng);
  return s;
}

// The two outputs' monitors deliver in 20 ms pieces, each a few ms after its
// sound (their own jitter), both held `stall_ms` at `stall_at_ms` (a busy
// server) and handing their backlog over at once. After each piece the
// judgement is asked; returns it for every 20 ms, and in `until_ms` where
// it says `from`'s sound was shown heard up to, in the sound's milliseconds.
// In `reach_ms`, how far behind its newest frame a finding at a delay
// already measured reaches.
std::vector<bool> judge(const Sound& from, const Sound& in, int stall_at_ms = -1, int stall_ms = 0,
                        std::vector<std::optional<int>>* until_ms = nullptr,
                        std::vector<std::optional<int>>* reach_ms = nullptr) {
  MonitorMatch match(1, kRate);
  const Sound from_heard = sum(from, dither(1, static_cast<int>(from.size() / kRate)));
  const Sound in_heard = sum(in, dither(2, static_cast<int>(in.size() / kRate)));
  std::vector<bool> out;
  const int length_ms = static_cast<int>(from.size() / kPerMs);
  int delivered_ms = 0;
  for (int t = 20; t <= length_ms; t += 20) {
    const bool stalled = stall_at_ms >= 0 && t > stall_at_ms && t < stall_at_ms + stall_ms;
    for (; !stalled && delivered_ms < t; delivered_ms += 20) {  // what was held comes now, piece by piece
      const auto begin = static_cast<std::ptrdiff_t>(delivered_ms) * kPerMs;
      const auto end = begin + 20 * kPerMs;
      const MonitorMatch::Time now = MonitorMatch::Time{} + milliseconds(1000 + t);
      const int piece = delivered_ms / 20;
      match.deliver(1, std::span<const float>(from_heard.data() + begin, from_heard.data() + end), 0,
                    now + milliseconds(piece % 3));
      match.deliver(2, std::span<const float>(in_heard.data() + begin, in_heard.data() + end), 0,
                    now + milliseconds(2 + piece % 5));
    }
    out.push_back(match.heard(1, 2));
    if (until_ms) {
      const auto until = match.heard_until(1, 2);
      until_ms->push_back(until ? std::optional<int>(static_cast<int>(
                                      std::chrono::duration_cast<milliseconds>(until->time_since_epoch()).count() - 1000))
                                : std::nullopt);
    }
    if (reach_ms) {
      const auto reach = match.reach(1, 2);
      reach_ms->push_back(reach ? std::optional<int>(static_cast<int>(reach->count() / 1000)) : std::nullopt);
    }
  }
  return out;
}

// The first 20-ms step at or after `from_ms` where the judgement is `value`.
std::optional<int> first(const std::vector<bool>& judged, bool value, int from_ms = 0) {
  for (size_t i = static_cast<size_t>(from_ms / 20); i < judged.size(); ++i)
    if (judged[i] == value) return static_cast<int>(i + 1) * 20;
  return std::nullopt;
}

// Each judgement is tried on several voices: where their syllables fall
// changes when a sound can be shown.
constexpr unsigned kVoices = 8;

TEST(MonitorMatch, ASoundPassedOnIsHeardWithinMomentsOfItsStartAndStaysSo) {
  for (unsigned seed = 1; seed <= kVoices; ++seed) {
    const Sound voice = speech(seed, 12, 0.2);
    const auto starts_ms = static_cast<int>(
        (std::find_if(voice.begin(), voice.end(), [](float v) { return v != 0; }) - voice.begin()) / kPerMs);
    struct Case {
      const char* name;
      Sound in;
      int within_ms;  // of its first sound
      int stall_at_ms = -1;
      int stall_ms = 0;
    };
    const std::vector<Case> cases = {
        {"60 ms later, as it was", later(voice, 60), 1000},
        {"400 ms later, at 70 % of its level", later(voice, 400, 0.7), 1400},
        {"900 ms later", later(voice, 900), 1900},
        // It follows less closely: more of it is needed.
        {"with the other output's own, quieter voice", sum(later(voice, 60), speech(seed + 100, 12, 0.05)), 2000},
        {"both monitors held 400 ms by the server, then handed over", later(voice, 60), 1000, 5000, 400},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", voice " + std::to_string(seed));
      const auto judged = judge(voice, c.in, c.stall_at_ms, c.stall_ms);
      const auto heard_at = first(judged, true);
      ASSERT_TRUE(heard_at);
      EXPECT_LE(*heard_at, starts_ms + c.within_ms);
      EXPECT_EQ(first(judged, false, *heard_at), std::nullopt) << "no longer heard";
    }
  }
}

// The delay of the program passing the sound on changes (its buffers, an
// output the server set up anew): the sound is mixed again for a moment,
// then shown passed on at the new delay.
TEST(MonitorMatch, ASoundPassedOnWithANewDelayIsFoundAgainSoon) {
  for (unsigned seed = 1; seed <= kVoices; ++seed) {
    const Sound voice = speech(seed, 12, 0.2);
    for (const auto& [before_ms, after_ms] : {std::pair{60, 200}, std::pair{200, 60}}) {
      SCOPED_TRACE(std::to_string(before_ms) + " then " + std::to_string(after_ms) + " ms later, voice " +
                   std::to_string(seed));
      const auto judged = judge(voice, until(later(voice, before_ms), 6000, later(voice, after_ms)));
      ASSERT_TRUE(first(judged, true));
      EXPECT_LT(*first(judged, true), 6000);
      const auto dropped = first(judged, false, 6000);
      if (!dropped) continue;  // held on: nothing of it missing
      const auto again = first(judged, true, *dropped);
      ASSERT_TRUE(again);
      EXPECT_LE(*again, *dropped + 1000);
      EXPECT_EQ(first(judged, false, *again), std::nullopt);
    }
  }
}

// Where the other output plays anything but this one's sound, this one is
// never taken as heard there: its sound would be lost.
TEST(MonitorMatch, SoundsPlayedApartAreNeverTakenForOne) {
  for (unsigned seed = 1; seed <= kVoices / 2; ++seed) {
    const Sound voice = speech(seed, 20, 0.2);
    struct Case {
      const char* name;
      Sound from;
      Sound in;
    };
    const std::vector<Case> cases = {
        {"beeps here, the call's voice there", beeps(20, 300, 1500, 1700, 0.35), voice},
        {"a voice here, the call's voice there", speech(seed + 100, 20, 0.2), voice},
        {"a voice here, a louder one there", voice, speech(seed + 100, 20, 0.4)},
        {"a voice here, nothing there", voice, silence(20)},
        {"a voice here, a copy at less than half its level there", voice, later(voice, 60, 0.3)},
        {"a voice here, its copy 2 s later there (no program passing it on waits so long)", voice,
         later(voice, 2000)},
        {"nothing here, a voice there", silence(20), voice},
        {"a steady tone here, a voice there", beeps(20, 0, 20000, 20000, 0.35), voice},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", voice " + std::to_string(seed));
      const auto judged = judge(c.from, c.in);
      EXPECT_EQ(first(judged, true), std::nullopt);
    }
  }
}

// A program that stops passing the sound on (bypassed, or now playing
// something else) while its streams stay: the sound is mixed again within
// moments of going missing; it is found again only on sound from then on.
TEST(MonitorMatch, ASoundNoLongerPassedOnIsNoLongerHeard) {
  for (unsigned seed = 1; seed <= kVoices; ++seed) {
    const Sound voice = speech(seed, 20, 0.2);
    struct Case {
      const char* name;
      Sound in;
      int judged_ms;  // the most of its sound played before it is judged missing
      // The most of that sound shown heard there all the same: a syllable's
      // last block or two, fewer than a check can tell from chance.
      int shown_ms;
      std::optional<int> passed_on_again_ms;
    };
    const std::vector<Case> cases = {
        {"bypassed: silence there from 8 s", until(later(voice, 60), 8000, silence(20)), 250, 20, std::nullopt},
        // Where the other voice is loud this one seems held in it: that
        // takes a little longer to tell, and some of it is taken as heard.
        {"another voice there from 8 s", until(later(voice, 60), 8000, speech(seed + 100, 20, 0.2)), 350, 150,
         std::nullopt},
        {"passed on again from 12 s", until(until(later(voice, 60), 8000, silence(20)), 12000, later(voice, 60)),
         250, 20, 12000},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", voice " + std::to_string(seed));
      std::vector<std::optional<int>> until;
      const auto judged = judge(voice, c.in, -1, 0, &until);
      ASSERT_TRUE(first(judged, true));
      EXPECT_LT(*first(judged, true), 8000);
      const auto dropped = first(judged, false, 8000);
      ASSERT_TRUE(dropped);
      // What it played from the moment the other output stopped holding it
      // (8 s less the delay) until it was judged missing: a mix keeps it.
      int judged_ms = 0;
      for (int ms = 8000 - 60; ms < *dropped; ++ms) judged_ms += voice[static_cast<size_t>(ms) * kPerMs] != 0;
      EXPECT_LE(judged_ms, c.judged_ms) << "judged missing at " << *dropped << " ms";
      // Of that, what was said to be heard there, up to the judgement that
      // found it missing (a mix drops it); what came before the other
      // output stopped holding it is said so within moments (a mix waits
      // for that).
      int said_ms = std::numeric_limits<int>::min();
      for (size_t i = 0; i < judged.size(); ++i) {
        const int now_ms = static_cast<int>(i + 1) * 20;
        EXPECT_EQ(until[i].has_value(), now_ms >= *first(judged, true)) << "at " << now_ms << " ms";
        if (!until[i]) continue;
        if (now_ms > *first(judged, true) + 500 && now_ms < 8000) {
          EXPECT_GE(*until[i], now_ms - 60 - 450) << "at " << now_ms << " ms";
        }
        EXPECT_GE(*until[i], said_ms) << "moved back at " << now_ms << " ms";
        if (now_ms <= *dropped) said_ms = *until[i];
      }
      int shown_ms = 0;
      for (int ms = 8000 - 60; ms < said_ms; ++ms) shown_ms += voice[static_cast<size_t>(ms) * kPerMs] != 0;
      EXPECT_LE(shown_ms, c.shown_ms) << "said heard up to " << said_ms << " ms";
      const auto again = first(judged, true, *dropped);
      if (c.passed_on_again_ms) {
        ASSERT_TRUE(again);
        EXPECT_GT(*again, *c.passed_on_again_ms) << "found again on the sound from before";
        // Once the sound it missed has left the 3 s a search compares.
        EXPECT_LE(*again, *c.passed_on_again_ms + 3000 + 1000);
      } else {
        EXPECT_EQ(again, std::nullopt);
      }
    }
  }
}

// A program muted and un-muted passes the sound on again at the delay it
// was heard at: it is shown heard there while a mix that holds its frames
// by the reach still has all of the first sound passed on again, so that
// none of it is mixed twice.
TEST(MonitorMatch, ASoundPassedOnAgainAtTheKnownDelayIsShownBeforeItGoesOut) {
  const Sound train = beeps(12, 300, 150, 1500, 0.35);
  struct Case {
    const char* name;
    Sound from;
    int delay_ms;
  };
  std::vector<Case> cases = {{"beeps, 355 ms later", train, 355}, {"beeps, 60 ms later at 70 %", train, 60}};
  for (unsigned seed = 1; seed <= kVoices; ++seed) cases.push_back({"a voice, 60 ms later", speech(seed, 12, 0.2), 60});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Muted from 4 s to 7 s of what the other output plays.
    const Sound passed = later(c.from, c.delay_ms, c.delay_ms == 60 ? 0.7 : 1.0);
    const Sound in = until(until(passed, 4000, silence(12)), 7000, passed);
    std::vector<std::optional<int>> until_ms;
    std::vector<std::optional<int>> reach_ms;
    const auto judged = judge(c.from, in, -1, 0, &until_ms, &reach_ms);
    const auto dropped = first(judged, false, first(judged, true).value_or(12000));
    ASSERT_TRUE(dropped);
    ASSERT_LT(*dropped, 7000);
    // Its first sound of at most 0.2 s after a quiet of 50 ms that the
    // other output plays again whole: one a check of 0.3 s sees start and
    // stop (a longer one before it may be mixed twice, but less of it than
    // a search for any delay needs).
    auto sounds = [&c](int ms) { return c.from[static_cast<size_t>(ms) * kPerMs] != 0; };
    std::optional<int> onset_ms;
    for (int ms = 7000 - c.delay_ms, quiet = 0; ms < 11000 && !onset_ms; ++ms) {
      if (!sounds(ms)) {
        ++quiet;
        continue;
      }
      int length = 0;
      while (sounds(ms + length)) ++length;
      if (quiet >= 50 && length <= 200) onset_ms = ms;
      ms += length - 1;
      quiet = 0;
    }
    ASSERT_TRUE(onset_ms);
    const auto again = first(judged, true, *dropped);
    ASSERT_TRUE(again);
    const size_t at = static_cast<size_t>(*again / 20 - 1);
    ASSERT_TRUE(reach_ms[at]);
    EXPECT_LE(*reach_ms[at], c.delay_ms + 450);
    // A mix drops what the finding shows heard and still holds every frame
    // within the reach of the newest: neither begins after that sound.
    const int held_from_ms = std::max(*until_ms[at], *again - *reach_ms[at]);
    EXPECT_LE(held_from_ms, *onset_ms) << "found again at " << *again << " ms";
    int twice_ms = 0;
    for (int ms = 7000 - c.delay_ms; ms < held_from_ms; ++ms) twice_ms += sounds(ms);
    EXPECT_LT(twice_ms, 300 + 100) << "found again at " << *again << " ms";
    EXPECT_EQ(first(judged, false, *again), std::nullopt);
  }
}

TEST(MonitorMatch, AMonitorForgottenOrUnknownIsNotHeard) {
  MonitorMatch match(2, kRate);
  EXPECT_FALSE(match.heard(1, 2));
  const Sound voice = speech(7, 4, 0.2);
  std::vector<float> stereo;
  for (float v : voice) stereo.insert(stereo.end(), {v, v});
  const auto now = MonitorMatch::Time{} + std::chrono::seconds(10);
  match.deliver(1, stereo, 0, now);
  match.deliver(2, stereo, 0, now);
  match.deliver(2, {}, 2 * 160, now + milliseconds(20));  // a hole: time without sound
  EXPECT_TRUE(match.heard(1, 2));
  EXPECT_FALSE(match.heard(1, 1));
  match.forget(2);
  EXPECT_FALSE(match.heard(1, 2));
}

}  // namespace
}  // namespace sorvalen::platform
