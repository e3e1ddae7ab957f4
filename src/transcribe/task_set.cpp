/*
 * Hands out permits in arrival order: a caller queues a numbered ticket and leaves once that
 * ticket is at the front and a permit is free.
 */
#include "transcribe/task_set.h"

namespace sorvalen::transcribe {

void FifoPermits::acquire() {
  std::unique_lock lock(m_mutex);
  const uint64_t ticket = m_next_ticket++;
  m_queue.push_back(ticket);
  m_changed.wait(lock, [&] { return m_free > 0 && m_queue.front() == ticket; });
  m_queue.pop_front();
  --m_free;
  // The next in line may find a permit free as well.
  m_changed.notify_all();
}

void FifoPermits::release() {
  {
    std::lock_guard lock(m_mutex);
    ++m_free;
  }
  // Every waiter is woken because only the front ticket may proceed, and a single wake-up could
  // reach another thread.
  m_changed.notify_all();
}

size_t FifoPermits::waiting() const {
  std::lock_guard lock(m_mutex);
  return m_queue.size();
}

uint32_t FifoPermits::free_permits() const {
  std::lock_guard lock(m_mutex);
  return m_free;
}

}  // namespace sorvalen::transcribe
