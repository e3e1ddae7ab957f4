// Per-session store lock: one load-change-save of one session's files at a time.
//
// Every writer that reads a session's record or transcript, changes it and
// saves it back (the after-recording worker, summaries, retranscription,
// title, transcript and private-notes edits, imports, the sync pull, agent
// tools, deletion) holds the session's lock from the load to the end of the
// save, so that two such writers never undo each other's change. Readers that only load need no lock:
// every file is replaced whole by paths::write_atomic.
//
//   {
//     store::SessionLock lock = store::lock_session(id);
//     auto record = session::load_record(id);   // load
//     ...                                        // change
//     session::save_record(*record);             // save
//   }                                            // released here
//
// Rules:
// - The lock is not recursive: a holder must not call an operation that takes
//   the same session's lock itself (those say so in their headers, e.g.
//   session::update_transcript, session::delete_session). Operations that only
//   write (session::save_record, transcribe::write_transcript) take no lock;
//   the caller holds it around its load-change-save.
// - Hold it only across file work: never across a request to the service, a
//   wait on a recording, or the SessionManager lock being taken.
// - Lock order: a session's lock comes before FOLDERS_LOCK and SYNC_STATE_LOCK
//   (those may be taken while holding it, never the reverse). Hold at most one
//   session's lock at a time.
// - Any thread may call lock_session; it blocks until the lock is free. Ids are
//   compared byte for byte (no trimming); any text is accepted, since the lock
//   names no file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace sorvalen::store {

class SessionLock {
 public:
  SessionLock() = default;  // holds nothing
  SessionLock(SessionLock&& other) noexcept;
  SessionLock& operator=(SessionLock&& other) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  ~SessionLock();

  // True while this object holds a session's lock.
  [[nodiscard]] bool owns_lock() const { return m_entry != nullptr; }
  // Releases the lock early (idempotent).
  void unlock();

  struct Entry;  // internal: one mutex and its users, kept while someone needs it

 private:
  friend SessionLock lock_session(std::string_view id);
  friend SessionLock try_lock_session(std::string_view id);
  SessionLock(std::string id, Entry* entry) : m_id(std::move(id)), m_entry(entry) {}

  std::string m_id;
  Entry* m_entry = nullptr;
};

// Blocks until the session's lock is free, then holds it until the returned
// object is destroyed or unlocked.
[[nodiscard]] SessionLock lock_session(std::string_view id);

// Takes the lock only when it is free at once; otherwise returns an object
// that holds nothing (owns_lock() false).
[[nodiscard]] SessionLock try_lock_session(std::string_view id);

}  // namespace sorvalen::store
