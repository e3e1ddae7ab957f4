#include "store/session_lock.h"

#include <mutex>
#include <unordered_map>

namespace sorvalen::store {

struct SessionLock::Entry {
  std::mutex mutex;
  int users = 0;  // holders and waiters; guarded by table_mutex()
};

namespace {

using Entry = SessionLock::Entry;

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}
// Entries live only while a holder or a waiter needs them, so the table stays
// as small as the number of sessions being written at once.
std::unordered_map<std::string, std::unique_ptr<Entry>>& table() {
  static std::unordered_map<std::string, std::unique_ptr<Entry>> t;
  return t;
}

Entry* acquire_entry(const std::string& id) {
  std::lock_guard guard(table_mutex());
  auto& slot = table()[id];
  if (!slot) slot = std::make_unique<Entry>();
  ++slot->users;
  return slot.get();
}

void release_entry(const std::string& id, Entry* entry) {
  std::lock_guard guard(table_mutex());
  if (--entry->users == 0) table().erase(id);
}

}  // namespace

SessionLock lock_session(std::string_view id) {
  std::string key(id);
  Entry* entry = acquire_entry(key);
  entry->mutex.lock();  // outside table_mutex: waiting here never blocks other sessions
  return SessionLock(std::move(key), entry);
}

SessionLock try_lock_session(std::string_view id) {
  std::string key(id);
  Entry* entry = acquire_entry(key);
  if (!entry->mutex.try_lock()) {
    release_entry(key, entry);
    return SessionLock();
  }
  return SessionLock(std::move(key), entry);
}

SessionLock::SessionLock(SessionLock&& other) noexcept
    : m_id(std::move(other.m_id)), m_entry(other.m_entry) {
  other.m_entry = nullptr;
}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    unlock();
    m_id = std::move(other.m_id);
    m_entry = other.m_entry;
    other.m_entry = nullptr;
  }
  return *this;
}

SessionLock::~SessionLock() { unlock(); }

void SessionLock::unlock() {
  if (!m_entry) return;
  m_entry->mutex.unlock();
  release_entry(m_id, m_entry);
  m_entry = nullptr;
}

}  // namespace sorvalen::store
