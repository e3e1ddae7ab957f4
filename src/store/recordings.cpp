/*
 * Deletes a session's files, measures and prunes the recordings folder, and picks the audio file
 * for a channel. Deletion works from a fixed list of names built from the id, unlinks them under
 * the session's store lock and then takes the id out of the folders. Usage and pruning walk the
 * directory itself instead, so they also count files that belong to no known session. Pruning
 * derives the session from each file name and consults its record before removing anything.
 */
#include "store/recordings.h"

#include <sys/stat.h>

#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "base/clock.h"
#include "base/diag.h"
#include "base/paths.h"
#include "store/folders.h"
#include "store/session.h"
#include "store/session_lock.h"
#include "store/transcript.h"

namespace sorvalen::session {
namespace {

namespace fs = std::filesystem;

// Follows links, so a link whose target is gone counts as absent.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Sessions whose audio is still being written or read: a prune must not take
// their files even when the caller's snapshot of them is stale.
bool is_active(const std::string& id, std::map<std::string, bool>& cache) {
  // The entry starts as false and stays so when the record does not load, so files without a
  // readable record can be pruned. The cache spares reading the same record again for each file of
  // one session.
  auto [it, inserted] = cache.try_emplace(id, false);
  if (inserted) {
    if (auto record = load_record(id))
      it->second = record->state == SessionState::Recording || record->state == SessionState::Processing;
  }
  return it->second;
}

// Whether a file modified at `modified` is at least `older_than` old at
// `now`. Whole seconds in 64-bit integers, saturating: neither a modification
// time past the range of the clock's nanoseconds (after 2262) nor an age of
// millions of days may wrap around. A modification time after `now` is never
// old enough.
bool old_enough(const struct timespec& modified, std::chrono::system_clock::time_point now,
                std::chrono::seconds older_than) {
  // Rounds down rather than towards zero, so the nanosecond part is never negative, even before
  // 1970, and can be compared with `tv_nsec`.
  const auto now_s = std::chrono::floor<std::chrono::seconds>(now);
  const std::int64_t now_sec = now_s.time_since_epoch().count();
  const std::int64_t now_nsec = std::chrono::nanoseconds(now - now_s).count();
  const std::int64_t mod_sec = modified.tv_sec;
  const std::int64_t mod_nsec = modified.tv_nsec;
  if (mod_sec > now_sec || (mod_sec == now_sec && mod_nsec > now_nsec)) return false;  // in the future
  // Whole seconds elapsed (the fraction dropped); the difference saturates.
  std::int64_t age_s = 0;
  if (__builtin_sub_overflow(now_sec, mod_sec, &age_s)) age_s = std::numeric_limits<std::int64_t>::max();
  // A borrow for the fraction: now 100 s + 200 ns and modified 90 s + 500 ns give 10, then 9 whole
  // seconds, which is not old enough for a limit of 10. A saturated age is left at the maximum.
  if (now_nsec < mod_nsec && age_s != std::numeric_limits<std::int64_t>::max()) --age_s;
  return age_s >= older_than.count();
}

void remove_from_folders(std::string_view id) {
  const std::string context = "remover sessão " + std::string(id);
  // Held from the load to the save, so that a change made by another holder of the lock in between
  // is not overwritten.
  std::lock_guard guard(folders::FOLDERS_LOCK);
  auto loaded = folders::load();
  if (!loaded) {
    diag::log("folders", context + ": " + loaded.error().full());
    return;
  }
  std::vector<folders::Folder> changed = *loaded;
  for (auto& folder : changed) std::erase(folder.session_ids, id);
  // Most of the work is skipped when no folder held the id: the list is saved only if the erase
  // changed something.
  if (changed == *loaded) return;
  if (auto saved = folders::save(changed); !saved) diag::log("folders", context + ": " + saved.error().full());
}

}  // namespace

std::vector<fs::path> session_files(std::string_view id) {
  // Checked before any path is built, so that an id of another form cannot name a file.
  if (!paths::is_session_id(id)) return {};
  const std::string s(id);
  const fs::path recordings = paths::recordings_dir();
  return {record_path(id),
          summary_note_path(id),
          private_notes_path(id),
          transcript_text_path(id),
          segments_path(id),
          participants_path(id),
          recordings / (s + "_voce.wav"),
          recordings / (s + "_outros.wav"),
          recordings / (s + "_voce.mp3"),
          recordings / (s + "_outros.mp3"),
          recordings / (s + "_voce.peaks"),
          recordings / (s + "_outros.peaks")};
}

void delete_session(std::string_view id) {
  {
    // The inner block releases the session's lock before the folders are updated. An id without
    // the session-id form yields no files to unlink, but is still taken out of the folders.
    store::SessionLock lock = store::lock_session(id);
    for (const auto& file : session_files(id)) ::unlink(file.c_str());
  }
  remove_from_folders(id);
}

void delete_session_locked(std::string_view id) {
  for (const auto& file : session_files(id)) ::unlink(file.c_str());
  remove_from_folders(id);  // FOLDERS_LOCK may be taken under a session's lock
}

RecordingsUsage recordings_usage() {
  RecordingsUsage usage;
  std::error_code ec;
  fs::directory_iterator it(paths::recordings_dir(), ec);
  if (ec) return usage;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // Uses lstat so that a link is judged as a link and not as its target. An entry that vanished
    // since it was listed is skipped too.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++usage.files;
    usage.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return usage;
}

std::string recording_session_id(const fs::path& file) {
  std::string name = file.filename().string();
  // The last underscore is the cut, so "a_b_voce.wav" gives "a_b". A name without one keeps its
  // extension: "x.wav" stays "x.wav".
  const auto cut = name.rfind('_');
  if (cut != std::string::npos) name.resize(cut);
  return name;
}

RecordingsUsage prune_recordings(std::optional<std::chrono::seconds> older_than,
                                 const std::set<std::string>& protected_ids) {
  RecordingsUsage removed;
  std::error_code ec;
  fs::directory_iterator it(paths::recordings_dir(), ec);
  if (ec) return removed;
  // Read once, so every file of this run is measured against the same moment.
  const auto now = base::clock()->wall_now();
  std::map<std::string, bool> active;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string id = recording_session_id(path);
    if (protected_ids.contains(id) || is_active(id, active)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Without `older_than`, age does not matter and the unprotected files go whatever their date.
    if (older_than && !old_enough(st.st_mtim, now, *older_than)) continue;
    // A file that cannot be removed is logged and left out of the totals, and the walk goes on.
    if (::unlink(path.c_str()) != 0) {
      diag::log("recordings", "remover " + path.filename().string() + ": " + Error::from_errno(errno).full());
      continue;
    }
    ++removed.files;
    removed.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return removed;
}

std::optional<fs::path> channel_audio_path(std::string_view id, std::string_view channel) {
  if (channel != "voce" && channel != "outros") return std::nullopt;
  if (!paths::is_session_id(id)) return std::nullopt;
  const std::string stem = std::string(id) + "_" + std::string(channel);
  fs::path mp3 = paths::recordings_dir() / (stem + ".mp3");
  // The MP3 is tried first, so it wins when both forms exist.
  if (metadata_readable(mp3)) return mp3;
  fs::path wav = paths::recordings_dir() / (stem + ".wav");
  if (metadata_readable(wav)) return wav;
  return std::nullopt;
}

}  // namespace sorvalen::session
