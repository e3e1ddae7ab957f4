#include "platform/monitor_match.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace sorvalen::platform {
namespace {

constexpr int64_t kBlockMs = 10;
constexpr int64_t kRing = 512;      // blocks kept: 5.12 s
constexpr int64_t kWindow = 300;    // blocks a search compares: 3 s
constexpr int64_t kRecent = 30;     // blocks a check of a heard sound compares: 0.3 s
constexpr int kEarliest = -10;      // lags, in blocks: the other output up to 0.1 s ahead
constexpr int kLatest = 100;        // … up to 1 s behind
constexpr int kLagSlack = 5;        // how far a heard sound's lag may move between two checks
constexpr int64_t kSearchEvery = 5; // new blocks between two searches
constexpr auto kBehind = std::chrono::milliseconds(500);

// Sound: louder than -48 dBFS, above the dither noise an idle output may carry.
constexpr double kLoud = 1.0 / 256;
constexpr double kHalf = 0.5;       // "at least half as loud"
constexpr int kMinCompared = 50;    // blocks known in both that a search needs
constexpr int kMinLoud = 30;        // blocks of sound that a search needs
constexpr double kFollows = 0.9;    // the correlation that shows a sound passed on
constexpr double kContains = 0.9;   // the share of its sound the other must hold
constexpr int kRecentMinLoud = 5;   // blocks of sound that a check needs
constexpr double kMissing = 0.3;    // the share of its newest sound missing that ends it,
constexpr int kMinMissing = 4;      // … and at least so many blocks of it
constexpr double kVaries = 0.5;     // a loudness whose deviation is so much of its mean varies
constexpr int kAgainMinQuiet = 5;   // blocks of quiet that a finding at a known lag needs,
constexpr int kAgainEdges = 1;      // … and the blocks at each edge of its sound it may misjudge
constexpr int kAgainElsewhere = 20; // one in so many of its quiet blocks may be loud in the other

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

size_t slot(int64_t block) { return static_cast<size_t>(((block % kRing) + kRing) % kRing); }

// Loudness of consecutive blocks from `from`; NaN outside or unknown.
struct Levels {
  int64_t from = 0;
  std::vector<double> values;
  double at(int64_t block) const {
    const int64_t i = block - from;
    if (i < 0 || i >= static_cast<int64_t>(values.size())) return std::numeric_limits<double>::quiet_NaN();
    return values[static_cast<size_t>(i)];
  }
};

}  // namespace

MonitorMatch::MonitorMatch(uint32_t channels, uint32_t sample_rate)
    : m_channels(std::max<uint32_t>(channels, 1)),
      m_rate(sample_rate),
      m_block_frames(std::max<int64_t>(sample_rate * kBlockMs / 1000, 1)) {}

int64_t MonitorMatch::frames_at(Time t) const {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return static_cast<int64_t>(us) * m_rate / 1'000'000;
}

int64_t MonitorMatch::complete(const Monitor& m) const { return floor_div(m.end, m_block_frames); }

void MonitorMatch::deliver(size_t id, std::span<const float> values, size_t hole, Time now) {
  const size_t count = values.empty() ? hole - hole % m_channels : values.size() - values.size() % m_channels;
  if (count == 0) return;
  Monitor& m = m_monitors[id];
  if (m.blocks.empty()) m.blocks.resize(static_cast<size_t>(kRing));
  const auto frames = static_cast<int64_t>(count / m_channels);
  const int64_t arrival = frames_at(now);
  const int64_t behind = static_cast<int64_t>(m_rate) * kBehind.count() / 1000;
  int64_t end = m.end + frames;
  if (!m.placed || end > arrival || end + behind < arrival) end = arrival;
  m.placed = true;
  m.end = end;
  Block* block = nullptr;
  for (int64_t i = 0; i < frames; ++i) {
    const int64_t index = floor_div(end - frames + i, m_block_frames);
    if (!block || block->index != index) {
      block = &m.blocks[slot(index)];
      if (block->index != index) *block = Block{index, 0, 0};
    }
    double square = 0;
    if (!values.empty())
      for (uint32_t c = 0; c < m_channels; ++c) {
        const double v = values[static_cast<size_t>(i) * m_channels + c];
        square += v * v;
      }
    block->sum += square / m_channels;
    ++block->frames;
  }
}

void MonitorMatch::forget(size_t id) {
  m_monitors.erase(id);
  std::erase_if(m_pairs, [id](const auto& p) { return p.first.first == id || p.first.second == id; });
}

std::vector<double> MonitorMatch::levels(const Monitor& m, int64_t from, int64_t to) const {
  std::vector<double> out(static_cast<size_t>(std::max<int64_t>(to - from, 0)),
                          std::numeric_limits<double>::quiet_NaN());
  for (int64_t k = std::max(from, to - kRing); k < to; ++k) {
    const Block& b = m.blocks[slot(k)];
    if (b.index == k && b.frames > 0) out[static_cast<size_t>(k - from)] = std::sqrt(b.sum / b.frames);
  }
  return out;
}

namespace {

struct FitSums {
  int compared = 0;
  int loud = 0;
  int contained = 0;
  int quiet = 0;          // blocks it is quiet in
  int loud_there = 0;     // … of which the other is loud in
  double correlation = 0;
  double variation = 0;
  int64_t first_missing = std::numeric_limits<int64_t>::max();  // the first loud block it misses
};

// How the other output's loudness follows this one's at `lag`, over this
// one's blocks [to - window, to) from `since` on.
FitSums fit_at(const Levels& from, const Levels& in, int lag, int64_t to, int64_t window, int64_t since) {
  FitSums f;
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (int64_t k = std::max(to - window, since); k < to; ++k) {
    const double a = from.at(k);
    const double b = in.at(k + lag);
    if (std::isnan(a) || std::isnan(b)) continue;
    ++f.compared;
    sa += a;
    sb += b;
    saa += a * a;
    sbb += b * b;
    sab += a * b;
    if (a >= kLoud) {
      ++f.loud;
      if (b >= kHalf * a) ++f.contained;
      else f.first_missing = std::min(f.first_missing, k);
    } else {
      ++f.quiet;
      if (b >= kLoud) ++f.loud_there;
    }
  }
  if (f.compared < 2) return f;
  const double n = f.compared;
  const double mean_a = sa / n;
  const double var_a = std::max(saa / n - mean_a * mean_a, 0.0);
  const double var_b = std::max(sbb / n - (sb / n) * (sb / n), 0.0);
  if (var_a > 0 && var_b > 0) f.correlation = (sab / n - mean_a * sb / n) / std::sqrt(var_a * var_b);
  if (mean_a > 0) f.variation = std::sqrt(var_a) / mean_a;
  return f;
}

}  // namespace

std::optional<int> MonitorMatch::find_lag(const Monitor& from, const Monitor& in, int64_t window,
                                          int64_t since) const {
  const int64_t a_to = complete(from);
  const int64_t b_to = complete(in);
  if (std::abs(a_to - b_to) > kRing) return std::nullopt;  // one of them stalled: nothing to compare
  Levels a{std::min(a_to, b_to - kLatest) - window, {}};
  a.values = levels(from, a.from, a_to);
  Levels b{std::min(a_to + kEarliest, b_to) - window, {}};
  b.values = levels(in, b.from, b_to);
  std::optional<int> found;
  double best = 0;
  for (int lag = kEarliest; lag <= kLatest; ++lag) {
    const FitSums f = fit_at(a, b, lag, std::min(a_to, b_to - lag), window, since);
    if (f.compared < kMinCompared || f.loud < kMinLoud || f.contained < kContains * f.loud ||
        f.correlation < kFollows || f.correlation <= best)
      continue;
    best = f.correlation;
    found = lag;
  }
  return found;
}

int64_t MonitorMatch::checked_to(const Monitor& from, const Monitor& in, const Pair& pair) const {
  return std::min(complete(from), complete(in) - std::min(pair.lag + kLagSlack, kLatest));
}

bool MonitorMatch::still_heard(const Monitor& from, const Monitor& in, Pair& pair) const {
  const int64_t a_to = complete(from);
  const int64_t b_to = complete(in);
  if (std::abs(a_to - b_to) > kRing) return true;  // nothing to compare: as it was
  const int earliest = std::max(pair.lag - kLagSlack, kEarliest);
  const int latest = std::min(pair.lag + kLagSlack, kLatest);
  // Every lag near the one found judged on the same blocks of this output,
  // those the other has delivered at the latest of them.
  const int64_t to = checked_to(from, in, pair);
  Levels a{to - kRecent, {}};
  a.values = levels(from, a.from, to);
  Levels b{to - kRecent + earliest, {}};
  b.values = levels(in, b.from, to + latest);
  std::optional<FitSums> best;
  int best_lag = pair.lag;
  auto misses_less = [](const FitSums& f, const FitSums& than) {
    return static_cast<int64_t>(f.contained) * than.loud > static_cast<int64_t>(than.contained) * f.loud;
  };
  for (int lag = earliest; lag <= latest; ++lag) {
    const FitSums f = fit_at(a, b, lag, to, kRecent, pair.since);
    if (f.loud < kRecentMinLoud) continue;
    // The lag that misses least of its sound; of equals, the one followed best.
    if (!best || misses_less(f, *best) || (!misses_less(*best, f) && f.correlation > best->correlation)) {
      best = f;
      best_lag = lag;
    }
  }
  if (!best) return true;  // no sound of it lately: as it was
  const int missing = best->loud - best->contained;
  if (missing >= kMinMissing && missing > kMissing * best->loud) {
    // Heard up to its first block missing at the delay it was followed at:
    // at a lag beside it a sound that goes on seems to hold itself.
    const int64_t first_missing = fit_at(a, b, pair.lag, to, kRecent, pair.since).first_missing;
    if (first_missing != std::numeric_limits<int64_t>::max()) pair.until = std::max(pair.until, first_missing);
    return false;
  }
  // The delay of a program passing the sound on moves a little (clocks,
  // load): followed where its loudness shows it plainly, never by chance.
  if (best->variation >= kVaries && best->correlation >= kFollows) pair.lag = best_lag;
  return true;
}

std::optional<int> MonitorMatch::heard_again(const Monitor& from, const Monitor& in, int lag, int64_t since) const {
  if (std::abs(complete(from) - complete(in)) > kRing) return std::nullopt;
  const int earliest = std::max(lag - kLagSlack, kEarliest);
  const int latest = std::min(lag + kLagSlack, kLatest);
  const int64_t to = std::min(complete(from), complete(in) - latest);
  Levels a{to - kWindow, {}};
  a.values = levels(from, a.from, to);
  Levels b{to - kWindow + earliest, {}};
  b.values = levels(in, b.from, to + latest);
  // Where its sound starts and where it stops: a head or a tail alone
  // may meet a cut in the other's (a program un-muted mid-sound).
  bool starts = false;
  bool stops = false;
  for (int64_t k = std::max(to - kRecent, since) + 1; k < to; ++k) {
    const double was = a.at(k - 1);
    const double is = a.at(k);
    if (std::isnan(was) || std::isnan(is)) continue;
    starts = starts || (was < kLoud && is >= kLoud);
    stops = stops || (was >= kLoud && is < kLoud);
  }
  if (!starts || !stops) return std::nullopt;
  std::optional<int> found;
  double best = 0;
  for (int l = earliest; l <= latest; ++l) {
    const FitSums f = fit_at(a, b, l, to, kRecent, since);
    if (f.loud < kRecentMinLoud || f.quiet < kAgainMinQuiet || f.loud - f.contained > kAgainEdges ||
        f.loud_there > 2 * kAgainEdges || f.correlation < kFollows || f.correlation <= best)
      continue;
    // One sound's edges may meet another's by chance: over the last 3 s the
    // other played (almost) nothing where this one was quiet.
    const FitSums before = fit_at(a, b, l, to, kWindow, std::numeric_limits<int64_t>::min());
    if (before.loud_there * kAgainElsewhere > before.quiet) continue;
    best = f.correlation;
    found = l;
  }
  return found;
}

bool MonitorMatch::heard(size_t from, size_t in) {
  const auto f = m_monitors.find(from);
  const auto i = m_monitors.find(in);
  if (f == m_monitors.end() || i == m_monitors.end() || from == in) return false;
  Pair& pair = m_pairs[{from, in}];
  const int64_t newest = std::min(complete(f->second), complete(i->second));
  if (pair.heard) {
    if (newest > *pair.judged) {
      pair.judged = newest;
      pair.heard = still_heard(f->second, i->second, pair);
      m_lags[{from, in}] = pair.lag;
      // A new finding needs sound from here on, not what was heard before.
      if (!pair.heard) pair.since = complete(f->second);
      // Blocks that left the newest check's reach were heard in every
      // check that looked at them. (Not while the two are too far apart to
      // be compared: nothing of it was shown then.)
      else if (std::abs(complete(f->second) - complete(i->second)) <= kRing)
        pair.until = std::max(pair.until, checked_to(f->second, i->second, pair) - kRecent);
    }
    return pair.heard;
  }
  // Heard there before: looked for at that delay with every new block, so
  // that a mix holding its frames by `reach` drops those found heard.
  if (const auto known = m_lags.find({from, in});
      known != m_lags.end() && (!pair.looked_again || newest > *pair.looked_again)) {
    pair.looked_again = newest;
    if (const auto lag = heard_again(f->second, i->second, known->second, pair.since)) {
      pair.heard = true;
      pair.lag = *lag;
      pair.judged = newest;
      pair.until = std::max(pair.until, checked_to(f->second, i->second, pair) - kRecent);
      known->second = *lag;
      return true;
    }
  }
  if (pair.judged && newest < *pair.judged + kSearchEvery) return false;
  pair.judged = newest;
  // Once it went missing, judged on the sound from then on (a program that
  // dropped some of it plays the rest sooner), or from the blocks that
  // showed it missing (one that ran dry on a busy machine while it was
  // quiet plays the sound that then started that much later).
  std::vector<int64_t> since = {pair.since};
  if (pair.since != std::numeric_limits<int64_t>::min()) since.push_back(pair.since - kRecent);
  for (const int64_t from_block : since) {
    if (const auto lag = find_lag(f->second, i->second, kWindow, from_block)) {
      pair.heard = true;
      pair.lag = *lag;
      m_lags[{from, in}] = *lag;
      // What the next checks will look at is still to be shown.
      pair.until = std::max(pair.until, checked_to(f->second, i->second, pair) - kRecent);
      break;
    }
  }
  return pair.heard;
}

std::optional<std::chrono::microseconds> MonitorMatch::reach(size_t from, size_t in) const {
  const auto known = m_lags.find({from, in});
  if (known == m_lags.end()) return std::nullopt;
  // The check's window and the slack of its lag behind the delay, and a
  // delivery of the other's monitor that comes a little after this one's.
  const int64_t blocks = std::max(known->second, 0) + kLagSlack + kRecent + kLagSlack;
  return std::chrono::microseconds(blocks * kBlockMs * 1000);
}

std::optional<MonitorMatch::Time> MonitorMatch::heard_until(size_t from, size_t in) const {
  const auto pair = m_pairs.find({from, in});
  if (pair == m_pairs.end() || pair->second.until == std::numeric_limits<int64_t>::min()) return std::nullopt;
  const int64_t frames = pair->second.until * m_block_frames;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::microseconds(frames * 1'000'000 / m_rate)));
}

}  // namespace sorvalen::platform
