// The system audio's mix: the monitors of several outputs, each delivered by
// the sound server on its own schedule, summed into one stream that keeps
// the recording's time.
//
// Frames of monitors that deliver together are summed frame by frame, so a
// monitor that delivers in large pieces does not stretch the time of the
// others. A monitor that has sent nothing for `slack` is not waited for (an
// output that went quiet, or one late on a loaded machine): the mix goes on
// without it, and what it sends next is placed by when it arrives, the end
// of its new frames at the mix's present; frames that belong to time
// already passed on are dropped, time it did not cover is silence. A monitor
// that starts (a new output, one that joins the mix) is placed the same way.
// A monitor that runs ahead of the others by more than `slack` (an output on
// a faster clock) loses its oldest frames. With no monitor to wait for,
// everything left goes out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sorvalen::platform {

class MonitorMix {
 public:
  using Time = std::chrono::steady_clock::time_point;

  MonitorMix(uint32_t channels, uint32_t sample_rate, std::chrono::microseconds slack);

  // A monitor whose stream just opened; its id.
  size_t open(bool mixed, Time now);
  // It joins (true) or leaves the mix from now on.
  void set_mixed(size_t id, bool mixed);
  // Its stream ended: what it delivered still goes out.
  void close(size_t id);
  // Interleaved values it delivered; `hole` values of time without sound
  // when `values` is empty.
  void deliver(size_t id, std::span<const float> values, size_t hole, Time now);
  // What can go out now, interleaved.
  std::vector<float> take(Time now);
  // Forgets every monitor; what they delivered is returned.
  std::vector<float> flush();

 private:
  struct Input {
    size_t id = 0;
    bool open = true;
    bool mixed = true;
    bool placed = false;  // its next frames are placed at the present (it starts, or the mix went past it)
    std::vector<float> pending;  // values not yet passed on
    Time delivered;              // last delivery, or opened
  };

  Input* find(size_t id);
  bool waited_for(const Input& in, Time now) const;
  size_t present(const Input& arriving, Time now) const;
  size_t values_in(std::chrono::steady_clock::duration d) const;

  uint32_t m_channels;
  uint32_t m_rate;
  std::chrono::microseconds m_slack;
  std::vector<Input> m_inputs;
  size_t m_next_id = 1;
  bool m_delivered = false;  // any monitor delivered since the mix began
  Time m_last_delivery{};    // the newest delivery of any monitor
};

}  // namespace sorvalen::platform
