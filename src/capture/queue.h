// Queues between the capture threads, the sound server's threads and capture
// control: many senders, one receiver. A queue closes for the receiver when
// every sender is gone, and for the senders when the receiver is gone (its
// remaining items are then dropped). Sending never waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sorvalen::audio {

enum class SendResult { Sent, Full, Closed };
enum class RecvStatus { Received, TimedOut, Closed };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;  // set when status is Received
};

namespace queue_detail {
template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  size_t capacity = 0;  // 0: unbounded
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace queue_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<queue_detail::Shared<T>> shared) : m_shared(std::move(shared)) {
    if (m_shared) {
      std::lock_guard lock(m_shared->mutex);
      ++m_shared->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.m_shared) {}
  Sender(Sender&& other) noexcept : m_shared(std::exchange(other.m_shared, nullptr)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(m_shared, other.m_shared);
    return *this;
  }
  ~Sender() { reset(); }

  // Offers an item without waiting. On Full or Closed the item is dropped.
  SendResult send(T item) { return send_or_keep(item); }

  // Offers an item without waiting; it is moved from only when Sent.
  SendResult send_or_keep(T& item) {
    if (!m_shared) return SendResult::Closed;
    {
      std::lock_guard lock(m_shared->mutex);
      if (!m_shared->receiver_alive) return SendResult::Closed;
      if (m_shared->capacity != 0 && m_shared->items.size() >= m_shared->capacity)
        return SendResult::Full;
      m_shared->items.push_back(std::move(item));
    }
    m_shared->ready.notify_one();
    return SendResult::Sent;
  }

  // Lets go of this end; the receiver sees the queue closed once every sender did.
  void reset() {
    if (!m_shared) return;
    {
      std::lock_guard lock(m_shared->mutex);
      --m_shared->senders;
    }
    m_shared->ready.notify_all();
    m_shared.reset();
  }

 private:
  std::shared_ptr<queue_detail::Shared<T>> m_shared;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<queue_detail::Shared<T>> shared) : m_shared(std::move(shared)) {}
  Receiver(Receiver&& other) noexcept : m_shared(std::exchange(other.m_shared, nullptr)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      m_shared = std::exchange(other.m_shared, nullptr);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits until an item arrives or the queue is closed and empty.
  Received<T> recv() {
    return wait([](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, auto&& done) {
      cv.wait(lock, done);
      return true;
    });
  }

  // Same, giving up at the deadline.
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    return wait([deadline](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           auto&& done) { return cv.wait_until(lock, deadline, done); });
  }

  // Takes an item if one is there, without waiting.
  Received<T> try_recv() {
    return wait([](std::unique_lock<std::mutex>&, std::condition_variable&, auto&& done) {
      return done();
    });
  }

  // Closes the queue for the senders and returns the item that arrived first,
  // if any, so that an item sent just before the close is not lost.
  std::optional<T> close() {
    if (!m_shared) return std::nullopt;
    std::optional<T> first;
    {
      std::lock_guard lock(m_shared->mutex);
      m_shared->receiver_alive = false;
      if (!m_shared->items.empty()) first = std::move(m_shared->items.front());
      m_shared->items.clear();
    }
    m_shared.reset();
    return first;
  }

 private:
  template <class Wait>
  Received<T> wait(Wait&& waiter) {
    Received<T> out;
    if (!m_shared) return out;
    std::unique_lock lock(m_shared->mutex);
    auto done = [this] { return !m_shared->items.empty() || m_shared->senders == 0; };
    if (!waiter(lock, m_shared->ready, done)) {
      out.status = RecvStatus::TimedOut;
      return out;
    }
    if (m_shared->items.empty()) return out;  // closed
    out.status = RecvStatus::Received;
    out.value = std::move(m_shared->items.front());
    m_shared->items.pop_front();
    return out;
  }

  std::shared_ptr<queue_detail::Shared<T>> m_shared;
};

// A queue holding at most `capacity` items (0: unbounded).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(size_t capacity) {
  auto shared = std::make_shared<queue_detail::Shared<T>>();
  shared->capacity = capacity;
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace sorvalen::audio
