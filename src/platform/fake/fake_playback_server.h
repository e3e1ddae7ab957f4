// A sound server for the playback router's tests: outputs and playback
// streams as the test sets them, moves that apply to that state (or are
// refused), a server that is away, and change events sent by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/playback_route.h"

namespace sorvalen::platform::fake {

class FakePlaybackServer final : public PlaybackServer {
 public:
  // What the server holds; tests change it through with().
  PlaybackState state_now;
  bool away = false;                  // connect() and state() fail
  std::set<uint32_t> refuse;          // streams whose moves are refused
  std::vector<std::pair<uint32_t, uint32_t>> moves;  // (stream, output) moves done
  int connects = 0;

  // Changes the state under the fake's lock.
  void with(const std::function<void(FakePlaybackServer&)>& change) {
    std::lock_guard lock(m_mutex);
    change(*this);
  }
  // Sends a change event, as the server does after a change.
  void changed() {
    std::function<void()> notify;
    {
      std::lock_guard lock(m_mutex);
      notify = m_on_change;
    }
    if (notify) notify();
  }
  std::optional<uint32_t> sink_of(uint32_t stream) {
    std::lock_guard lock(m_mutex);
    for (const PlaybackStream& s : state_now.streams) {
      if (s.index == stream) return s.sink;
    }
    return std::nullopt;
  }
  std::vector<std::pair<uint32_t, uint32_t>> moves_done() {
    std::lock_guard lock(m_mutex);
    return moves;
  }
  // Waits until `count` moves were done (bounded by a long safety limit, so
  // that a broken test fails instead of hanging). True when reached.
  bool wait_moves(size_t count) {
    std::unique_lock lock(m_mutex);
    return m_moved_cv.wait_for(lock, std::chrono::seconds(30), [&] { return moves.size() >= count; });
  }

  Status connect(std::function<void()> on_change) override {
    std::lock_guard lock(m_mutex);
    ++connects;
    if (away) return fail("Connection refused");
    m_on_change = std::move(on_change);
    return {};
  }
  Result<PlaybackState> state() override {
    std::lock_guard lock(m_mutex);
    if (away) return fail("Connection terminated");
    return state_now;
  }
  Status move(uint32_t stream, uint32_t sink) override {
    std::lock_guard lock(m_mutex);
    if (refuse.contains(stream)) return fail("Access denied");
    for (PlaybackStream& s : state_now.streams) {
      if (s.index == stream) {
        s.sink = sink;
        moves.emplace_back(stream, sink);
        m_moved_cv.notify_all();
        return {};
      }
    }
    return fail("No such entity");
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_moved_cv;
  std::function<void()> m_on_change;
};

}  // namespace sorvalen::platform::fake
