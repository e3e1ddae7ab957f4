#include "platform/monitor_mix.h"

#include <algorithm>

namespace sorvalen::platform {

MonitorMix::MonitorMix(uint32_t channels, uint32_t sample_rate, std::chrono::microseconds slack)
    : m_channels(std::max<uint32_t>(channels, 1)), m_rate(sample_rate), m_slack(slack) {}

size_t MonitorMix::open(bool mixed, Time now) {
  Input in;
  in.id = m_next_id++;
  in.mixed = mixed;
  in.placed = true;
  in.delivered = now;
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
  in->pending.clear();
  in->placed = true;
}

void MonitorMix::close(size_t id) {
  if (Input* in = find(id)) in->open = false;
}

size_t MonitorMix::values_in(std::chrono::steady_clock::duration d) const {
  if (d <= d.zero()) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<size_t>(us) * m_rate / 1'000'000 * m_channels;
}

bool MonitorMix::waited_for(const Input& in, Time now) const {
  return in.open && in.mixed && !in.placed && in.delivered >= now - m_slack;
}

// Where the present is, in values after the first one not yet passed on: the
// end of what the monitors being waited for delivered; with none, the end of
// what is left plus the time since the last delivery.
size_t MonitorMix::present(const Input& arriving, Time now) const {
  size_t live = 0;
  size_t left = 0;
  bool any_live = false;
  for (const Input& in : m_inputs) {
    if (&in == &arriving) continue;
    left = std::max(left, in.pending.size());
    if (waited_for(in, now)) {
      live = std::max(live, in.pending.size());
      any_live = true;
    }
  }
  if (any_live) return live;
  return left + values_in(now - m_last_delivery);
}

void MonitorMix::deliver(size_t id, std::span<const float> values, size_t hole, Time now) {
  Input* in = find(id);
  if (!in || !in->open) return;
  in->delivered = now;
  if (!in->mixed) return;  // dropped as it comes
  const size_t count = values.empty() ? hole - hole % m_channels : values.size() - values.size() % m_channels;
  if (count == 0) return;
  size_t skip = 0;
  if (in->placed && m_delivered) {
    // Its new frames end at the present: older ones belong to time already
    // passed on, time before them that they do not cover is silence.
    const size_t target = present(*in, now);
    skip = count > target ? count - target : 0;
    in->pending.assign(target > count ? target - count : 0, 0.0f);
  }
  in->placed = false;
  if (values.empty())
    in->pending.resize(in->pending.size() + count - skip, 0.0f);
  else
    in->pending.insert(in->pending.end(), values.begin() + static_cast<std::ptrdiff_t>(skip),
                       values.begin() + static_cast<std::ptrdiff_t>(count));
  m_delivered = true;
  m_last_delivery = now;
}

std::vector<float> MonitorMix::take(Time now) {
  const size_t slack = values_in(m_slack);
  size_t n = 0;
  bool waiting = false;
  for (const Input& in : m_inputs) {
    if (!waited_for(in, now)) continue;
    n = waiting ? std::min(n, in.pending.size()) : in.pending.size();
    waiting = true;
  }
  if (!waiting)
    for (const Input& in : m_inputs) n = std::max(n, in.pending.size());
  n -= n % m_channels;
  std::vector<float> out(n, 0.0f);
  for (Input& in : m_inputs) {
    if (in.pending.size() > n + slack) {
      const size_t excess = in.pending.size() - n - slack;
      in.pending.erase(in.pending.begin(), in.pending.begin() + static_cast<std::ptrdiff_t>(excess - excess % m_channels));
    }
    const size_t k = std::min(n, in.pending.size());
    for (size_t i = 0; i < k; ++i) out[i] += in.pending[i];
    in.pending.erase(in.pending.begin(), in.pending.begin() + static_cast<std::ptrdiff_t>(k));
    // The mix went past what it delivered: what it sends next is placed by
    // its arrival, not counted on from here.
    if (k < n && in.open && in.mixed) in.placed = true;
  }
  std::erase_if(m_inputs, [](const Input& in) { return !in.open && in.pending.empty(); });
  return out;
}

std::vector<float> MonitorMix::flush() {
  size_t n = 0;
  for (const Input& in : m_inputs) n = std::max(n, in.pending.size());
  std::vector<float> out(n, 0.0f);
  for (const Input& in : m_inputs)
    for (size_t i = 0; i < in.pending.size(); ++i) out[i] += in.pending[i];
  m_inputs.clear();
  m_delivered = false;
  return out;
}

}  // namespace sorvalen::platform
