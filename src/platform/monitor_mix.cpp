#include "platform/monitor_mix.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/record_timeline.h"

namespace sorvalen::platform {

MonitorMix::MonitorMix(uint32_t channels, uint32_t sample_rate, std::chrono::microseconds wait,
                       std::chrono::microseconds behind, Lateness lateness)
    : m_channels(std::max<uint32_t>(channels, 1)),
      m_rate(sample_rate),
      m_wait(wait),
      m_behind(behind),
      m_lateness(lateness) {}

int64_t MonitorMix::frames_at(Time t) const { return frames_in(t.time_since_epoch()); }

MonitorMix::Duration MonitorMix::clock_at(Time now) const {
  if (!m_clock_running) return m_clock;
  return m_clock + std::clamp<Duration>(now - m_clock_wall, Duration::zero(), m_behind / 2);
}

size_t MonitorMix::open(bool mixed, Time now) {
  Input in;
  in.id = m_next_id++;
  in.mixed = mixed;
  in.delivered = clock_at(now);
  m_inputs.push_back(std::move(in));
  return m_inputs.back().id;
}

MonitorMix::Input* MonitorMix::find(size_t id) {
  auto it = std::find_if(m_inputs.begin(), m_inputs.end(), [id](const Input& in) { return in.id == id; });
  return it == m_inputs.end() ? nullptr : &*it;
}

void MonitorMix::set_mixed(size_t id, bool mixed) {
  Input* in = find(id);
  if (!in || in->mixed == mixed) return;
  in->mixed = mixed;
  in->heard_until.reset();
  in->left_out = false;
  in->reach.reset();
  in->pending.clear();
  in->holes.clear();
  in->placed = false;
  in->sounded = false;
  in->behind_since.reset();
}

void MonitorMix::heard_elsewhere(size_t id, Time until) {
  Input* in = find(id);
  if (!in) return;
  in->left_out = true;
  in->heard_until = std::max(frames_at(until), in->heard_until.value_or(std::numeric_limits<int64_t>::min()));
}

void MonitorMix::heard_no_longer(size_t id, std::optional<Time> until) {
  Input* in = find(id);
  if (!in) return;
  in->left_out = false;
  if (until) in->heard_until = std::max(frames_at(*until), in->heard_until.value_or(std::numeric_limits<int64_t>::min()));
}

void MonitorMix::may_be_heard(size_t id, std::optional<std::chrono::microseconds> reach) {
  Input* in = find(id);
  if (!in) return;
  in->reach.reset();
  if (reach) in->reach = frames_in(std::min(*reach, m_wait));
}

void MonitorMix::close(size_t id) {
  Input* in = find(id);
  if (!in) return;
  in->open = false;
  // Left out as it was: nothing judges its newest frames any more.
  if (in->left_out) in->heard_until = std::numeric_limits<int64_t>::max();
}

void MonitorMix::hold(size_t id, bool holding, Time now) {
  Input* in = find(id);
  if (!in || in->holding == holding) return;
  in->holding = holding;
  in->held_since = clock_at(now);
}

bool MonitorMix::waited_for(const Input& in, Duration clock) const {
  // Only silence so far: its late frames would add nothing.
  const Duration wait = in.sounded ? Duration(m_wait) : Duration(m_behind);
  const bool held = in.holding && in.held_since + kLongestHold >= clock;
  return in.open && in.mixed && in.placed && (held || in.delivered + wait >= clock);
}

std::vector<float> MonitorMix::follow_clock(Input& in, std::span<const float> values) {
  std::vector<float> out;
  out.reserve(values.size() + values.size() / kMostRepeated + m_channels);
  for (size_t f = 0; f + m_channels <= values.size(); f += m_channels) {
    const auto frame = values.subspan(f, m_channels);
    out.insert(out.end(), frame.begin(), frame.end());
    in.clock.owed += in.clock.repeats;
    if (in.clock.owed >= 1.0) {
      out.insert(out.end(), frame.begin(), frame.end());
      in.clock.owed -= 1.0;
    }
  }
  return out;
}

void MonitorMix::measure_clock(Input& in, int64_t lag, Time now) const {
  Input::Clock& c = in.clock;
  if (!c.since) {
    c.since = now;
    c.least_lag = lag;
    return;
  }
  c.least_lag = std::min(c.least_lag, lag);
  if (now - *c.since < std::chrono::seconds(1)) return;
  const int64_t least = c.least_lag;
  const int64_t step = frames_in(kClockStep);
  if (c.last_least && (least - *c.last_least > step || *c.last_least - least > step))
    c.kept_lag = std::max<int64_t>(c.kept_lag + least - *c.last_least, 0);  // a step: not its clock
  // The lag its clock made it gain, made up over the next second.
  const int64_t gained = least - c.kept_lag;
  c.repeats = gained > frames_in(std::chrono::milliseconds(1))
                  ? std::min(static_cast<double>(gained) / m_rate, 1.0 / kMostRepeated)
                  : 0.0;
  c.last_least = least;
  c.since = now;
  c.least_lag = lag;
}

void MonitorMix::deliver(size_t id, std::span<const float> delivered, size_t hole, Time now) {
  Input* in = find(id);
  if (!in || !in->open) return;
  m_clock = clock_at(now);
  m_clock_wall = now;
  m_clock_running = true;
  in->delivered = m_clock;
  if (!in->mixed) return;  // dropped as it comes
  std::vector<float> followed;
  if (in->placed && in->clock.repeats > 0 && !delivered.empty()) followed = follow_clock(*in, delivered);
  const std::span<const float> values = followed.empty() ? delivered : std::span<const float>(followed);
  const size_t count = values.empty() ? hole - hole % m_channels : values.size() - values.size() % m_channels;
  if (count == 0) return;
  const auto frames = static_cast<int64_t>(count / m_channels);
  const int64_t arrival = frames_at(now);
  const int64_t counted_on = in->end + frames;
  const int64_t held = static_cast<int64_t>(in->pending.size() / m_channels);
  // How far its newest frame would be behind its arrival, counted on.
  const int64_t lag = arrival - counted_on;
  // No frame is placed after its arrival: the run moves back when it would.
  int64_t end = std::min(counted_on, arrival);
  bool by_arrival = false;  // placed by its arrival: its clock is followed afresh
  if (!in->placed) {
    end = arrival;  // it starts, or rejoins: placed by its arrival
    in->pending.clear();
    in->holes.clear();
    by_arrival = true;
  } else if (in->judging) {
    // The delivery after frames that came for time already passed on: a
    // backlog keeps coming faster than real time and stays where it is
    // (what is too late is dropped); a monitor that went on at real time
    // after a quiet is placed by its arrival.
    in->judging = false;
    by_arrival = lag >= in->judged_lag - frames / 2;
    if (by_arrival) end = arrival;
  } else if (m_started && end <= m_passed) {
    in->judging = true;
    in->judged_lag = lag;
  } else if (m_lateness == Lateness::Loss && lag > frames_in(kLateHole)) {
    in->holes.push_back(Input::Hole{held, lag, m_clock});  // time it lost, unless what comes next catches up
    end = arrival;
  } else if (!in->holding) {
    // Delivering while it stays behind the others by more than `behind`:
    // it lost that time, and is placed by its arrival so that it holds the
    // others back no longer. Not while its stream places its frames: its
    // backlog is on its way.
    const auto behind = frames_in(m_behind);
    int64_t highest = std::numeric_limits<int64_t>::min();
    for (const Input& other : m_inputs)
      if (&other != in && waited_for(other, m_clock)) highest = std::max(highest, other.end);
    if (highest == std::numeric_limits<int64_t>::min() || end + behind >= highest) {
      in->behind_since.reset();
    } else if (!in->behind_since) {
      in->behind_since = m_clock;
    } else if (m_clock - *in->behind_since >= m_behind / 2) {
      in->behind_since.reset();
      end = arrival;
      by_arrival = true;
    }
  }
  // Frames that come early close the newest holes first: the frames before
  // them keep their places.
  int64_t early = by_arrival ? 0 : counted_on - end;
  while (early > 0 && !in->holes.empty()) {
    Input::Hole& newest = in->holes.back();
    const int64_t closed = std::min(early, newest.frames);
    newest.frames -= closed;
    early -= closed;
    if (newest.frames == 0) in->holes.pop_back();
  }
  // On a server that loses time, frames that come early move back only by
  // what exceeds kLateHole, as late ones open a hole only beyond it: its
  // delivery varies by that much, and moved back by its timeliest delivery,
  // a monitor's next frames on time would open a hole where nothing was lost.
  if (m_lateness == Lateness::Loss && early > 0) end += std::min(early, frames_in(kLateHole));
  if (by_arrival) in->clock = Input::Clock{};
  measure_clock(*in, arrival - end, now);
  in->placed = true;
  if (values.empty()) {
    in->pending.resize(in->pending.size() + count, 0.0f);
  } else {
    in->pending.insert(in->pending.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
    // Sound: louder than -48 dBFS, above the dither noise an idle output
    // may carry.
    in->sounded = in->sounded || std::any_of(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count),
                                             [](float v) { return std::fabs(v) >= 1.0f / 256; });
  }
  in->end = end;
  if (!m_started) {
    m_started = true;
    m_passed = end - frames;
  }
}

int64_t MonitorMix::frames_in(Duration d) const {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) * m_rate / 1'000'000;
}

std::vector<float> MonitorMix::take(Time now) {
  if (!m_started) return {};
  const Duration clock = clock_at(now);
  int64_t limit = std::numeric_limits<int64_t>::max();
  bool waiting = false;
  for (const Input& in : m_inputs) {
    if (!waited_for(in, clock)) continue;
    // One being judged holds back what comes after its first frame.
    int64_t until = in.judging ? first_place(in) : judged_until(in, clock);
    // One left out where it is heard: what is not yet shown heard there.
    if (in.left_out) until = std::min(until, std::max(*in.heard_until, in.end - frames_in(m_wait)));
    // One that may be found heard there again: what a finding would show.
    else if (in.reach) until = std::min(until, in.end - *in.reach);
    limit = std::min(limit, until);
    waiting = true;
  }
  return pass_on(waiting ? limit : delivered_end());  // nothing to wait for: everything delivered goes out
}

int64_t MonitorMix::start_of(const Input& in) const {
  int64_t start = in.end - static_cast<int64_t>(in.pending.size() / m_channels);
  for (const Input::Hole& h : in.holes) start -= h.frames;
  return start;
}

int64_t MonitorMix::first_place(const Input& in) const {
  int64_t place = start_of(in);
  for (const Input::Hole& h : in.holes)
    if (h.at == 0) place += h.frames;
  return place;
}

int64_t MonitorMix::judged_until(const Input& in, Duration clock) const {
  int64_t place = start_of(in);
  for (const Input::Hole& h : in.holes) {
    if (clock - h.opened < m_behind) return place + h.at;
    place += h.frames;
  }
  return in.end;
}

int64_t MonitorMix::delivered_end() const {
  int64_t end = m_passed;
  for (const Input& in : m_inputs)
    if (!in.pending.empty()) end = std::max(end, in.end);
  return end;
}

std::vector<float> MonitorMix::pass_on(int64_t limit) {
  const int64_t n = std::max<int64_t>(limit - m_passed, 0);
  std::vector<float> out(static_cast<size_t>(n) * m_channels, 0.0f);
  const int64_t cut = m_passed + n;
  for (Input& in : m_inputs) {
    const auto held = static_cast<int64_t>(in.pending.size() / m_channels);
    const int64_t start = start_of(in);
    // Frame f of a run between two holes lies at `offset + f`.
    int64_t offset = start;
    int64_t gone = 0;       // frames passed on, or placed before them (too late to go out)
    int64_t first = start;  // where the oldest frame left lies
    size_t h = 0;
    const int64_t heard_until = in.heard_until.value_or(std::numeric_limits<int64_t>::min());
    for (int64_t f = 0; f < held;) {
      while (h < in.holes.size() && in.holes[h].at <= f) offset += in.holes[h++].frames;
      const int64_t next = h < in.holes.size() ? in.holes[h].at : held;
      for (int64_t p = std::max({offset + f, m_passed, heard_until}); p < std::min(offset + next, cut); ++p)
        for (uint32_t c = 0; c < m_channels; ++c)
          out[static_cast<size_t>(p - m_passed) * m_channels + c] +=
              in.pending[static_cast<size_t>(p - offset) * m_channels + c];
      if (gone == f) {  // every frame before this run is gone
        gone = std::clamp(cut - offset, f, next);
        first = offset + gone;
      }
      f = next;
    }
    in.pending.erase(in.pending.begin(), in.pending.begin() + static_cast<std::ptrdiff_t>(gone * m_channels));
    // What is left of the holes: the part of those before the oldest frame
    // left that was not passed on, and those after it.
    std::vector<Input::Hole> left;
    if (gone < held) {
      auto later = std::find_if(in.holes.begin(), in.holes.end(), [gone](const Input::Hole& x) { return x.at > gone; });
      if (const int64_t lead = first - std::max(cut, start); lead > 0 && later != in.holes.begin())
        left.push_back(Input::Hole{0, lead, std::prev(later)->opened});
      for (; later != in.holes.end(); ++later) left.push_back(Input::Hole{later->at - gone, later->frames, later->opened});
    }
    in.holes = std::move(left);
  }
  m_passed += n;
  std::erase_if(m_inputs, [](const Input& in) { return !in.open && in.pending.empty(); });
  return out;
}

MonitorMix::Time MonitorMix::passed_until() const {
  return Time(std::chrono::duration_cast<Duration>(std::chrono::microseconds((m_passed * 1'000'000 + m_rate - 1) / m_rate)));
}

std::vector<float> MonitorMix::flush() {
  std::vector<float> out;
  for (Input& in : m_inputs)  // left out as it was: nothing judges its newest frames any more
    if (in.left_out) in.heard_until = std::numeric_limits<int64_t>::max();
  if (m_started) out = pass_on(delivered_end());
  m_inputs.clear();
  m_started = false;
  return out;
}

}  // namespace sorvalen::platform
