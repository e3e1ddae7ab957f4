#include "mcp/library_index.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "base/parallel.h"
#include "base/paths.h"
#include "mcp/meetings.h"

namespace sorvalen::mcp {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The watched folder itself went away or events were lost: start again.
constexpr uint32_t kStartAgain = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
constexpr std::string_view kNotesSuffix = ".private.md";

// One file name's work for a refresh, done in parallel, applied under the lock.
struct Job {
  std::string name;  // "{id}.json"
  bool record = false;
  bool notes = false;
  // Outcome.
  LibraryIndex::Seen record_seen;
  std::optional<session::SessionRecord> loaded;
  LibraryIndex::Seen notes_seen;
  std::optional<std::string> private_notes;
};

// Taken before the file is read: a change after it shows at the next look.
// `name` is taken in the folder `dir_fd`, or as it stands with AT_FDCWD.
LibraryIndex::Seen look(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return {true, S_ISLNK(st.st_mode) || st.st_nlink > 1, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the file may differ from what was read when it was seen as `before`.
bool moved(const LibraryIndex::Seen& before, int dir_fd, const std::string& name) {
  if (before.always) return true;
  const LibraryIndex::Seen now = look(dir_fd, name.c_str());
  return now.always || now.exists != before.exists || now.ino != before.ino || now.size != before.size ||
         !same_time(now.mtime, before.mtime) || !same_time(now.ctime, before.ctime);
}

std::string notes_name(std::string_view id) { return std::string(id) + std::string(kNotesSuffix); }

std::string_view id_of(std::string_view record_name) { return *session::listed_record_id(record_name); }

// The private notes as the search reads them: "" when absent, unreadable or not UTF-8.
std::string read_notes(const fs::path& dir, std::string_view id) {
  auto text = paths::read_file(dir / notes_name(id));
  return text ? tools::readable_text(std::move(*text)) : std::string();
}

void run(const fs::path& dir, Job& job) {
  const std::string_view id = id_of(job.name);
  if (job.record) {
    job.record_seen = look(AT_FDCWD, (dir / job.name).c_str());
    if (job.record_seen.exists) job.loaded = session::read_listed_record(dir, job.name);
  }
  if (job.notes) {
    job.notes_seen = look(AT_FDCWD, (dir / notes_name(id)).c_str());
    job.private_notes = read_notes(dir, id);
  }
}

// The record file name that an event's file name concerns: "{id}.json"
// itself, or the record of "{id}.private.md"; `notes` tells which.
std::optional<std::string> record_name_of(std::string_view name, bool& notes) {
  notes = false;
  if (session::listed_record_id(name)) return std::string(name);
  if (name.size() > kNotesSuffix.size() && name.ends_with(kNotesSuffix)) {
    std::string json = std::string(name.substr(0, name.size() - kNotesSuffix.size())) + ".json";
    if (!session::listed_record_id(json)) return std::nullopt;
    notes = true;
    return json;
  }
  return std::nullopt;
}

}  // namespace

LibraryIndex::LibraryIndex() = default;

LibraryIndex::~LibraryIndex() {
  forget();
  if (m_fd >= 0) ::close(m_fd);
}

bool LibraryIndex::watching() const {
  std::lock_guard lock(m_mutex);
  return m_valid;
}

void LibraryIndex::forget() {
  if (m_fd >= 0 && m_wd >= 0) ::inotify_rm_watch(m_fd, m_wd);
  m_wd = -1;
  if (m_dir_fd >= 0) ::close(m_dir_fd);
  m_dir_fd = -1;
  m_valid = false;
  m_notes_loaded = false;
  m_entries.clear();
  m_stale.clear();
  m_snapshot.reset();
}

bool LibraryIndex::watch(const fs::path& dir) {
  if (m_fd < 0) m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_fd < 0) return false;
  struct stat before {};
  if (::stat(dir.c_str(), &before) != 0) return false;
  m_wd = ::inotify_add_watch(m_fd, dir.c_str(), kWatched);
  if (m_wd < 0) return false;
  // The watch and the handle are on the folder that was stat'ed, not one put
  // in its place meanwhile.
  m_dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat after {};
  if (m_dir_fd < 0 || ::fstat(m_dir_fd, &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    forget();
    return false;
  }
  m_dir = dir;
  m_dev = after.st_dev;
  m_ino = after.st_ino;
  return true;
}

bool LibraryIndex::drain_events() {
  alignas(struct inotify_event) char buffer[64 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  bool keep = true;
  for (;;) {
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more queued (EAGAIN); any other outcome is a watch not to trust.
    if (n <= 0) return keep && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) keep = false;
      if (event->wd != m_wd) continue;  // a watch given up earlier
      if (event->mask & kStartAgain) keep = false;
      if (event->len == 0) continue;
      bool notes = false;
      if (auto name = record_name_of(event->name, notes)) {
        Stale& stale = m_stale[*name];
        (notes ? stale.notes : stale.record) = true;
      }
    }
  }
}

bool LibraryIndex::rebuild(const fs::path& dir, bool with_notes) {
  forget();
  if (!watch(dir)) return false;
  // Watched first, walked second: what changes during the walk is read again next time.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    forget();
    return false;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      forget();
      return false;
    }
    std::string name = it->path().filename().string();
    if (session::listed_record_id(name)) m_stale[std::move(name)].record = true;
  }
  m_valid = true;
  refresh(dir, with_notes);
  return true;
}

void LibraryIndex::refresh(const fs::path& dir, bool with_notes) {
  // Notes asked for the first time: every meeting's. Files that may have
  // changed without an event: read again.
  const bool load_all_notes = with_notes && !m_notes_loaded;
  const bool keep_notes = with_notes || m_notes_loaded;
  std::vector<std::pair<const std::string*, Entry*>> known;
  known.reserve(m_entries.size());
  for (auto& [name, entry] : m_entries) known.emplace_back(&name, &entry);
  std::vector<Stale> moves(known.size());
  tasks::parallel_for(known.size(), [&](std::size_t i) {
    const auto& [name, entry] = known[i];
    moves[i].record = moved(entry->record, m_dir_fd, *name);
    moves[i].notes = keep_notes && (load_all_notes || (entry->meeting && entry->meeting->private_notes &&
                                                       moved(entry->notes, m_dir_fd, notes_name(id_of(*name)))));
  });
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (moves[i].record) m_stale[*known[i].first].record = true;
    if (moves[i].notes) m_stale[*known[i].first].notes = true;
  }
  if (m_stale.empty() && m_snapshot) return;

  std::vector<Job> jobs;
  jobs.reserve(m_stale.size());
  for (auto& [name, stale] : m_stale) {
    auto it = m_entries.find(name);
    if (!stale.record && it == m_entries.end()) continue;  // notes of a meeting not listed
    Job job;
    job.name = name;
    job.record = stale.record;
    // A meeting without its notes yet gets them with its record.
    job.notes = keep_notes && (stale.notes || it == m_entries.end() || !it->second.meeting ||
                               !it->second.meeting->private_notes);
    if (job.record || job.notes) jobs.push_back(std::move(job));
  }
  m_stale.clear();
  tasks::parallel_for(jobs.size(), [&](std::size_t i) { run(dir, jobs[i]); });

  for (Job& job : jobs) {
    if (job.record && !job.record_seen.exists) {
      m_entries.erase(job.name);
      continue;
    }
    Entry& entry = m_entries[job.name];
    std::optional<session::SessionRecord> record;
    if (job.record) {
      entry.record = job.record_seen;
      record = std::move(job.loaded);
    } else if (entry.meeting) {
      record = entry.meeting->record;
    }
    if (!record) {
      entry.meeting.reset();
      continue;
    }
    std::optional<std::string> notes;
    if (job.notes) {
      entry.notes = job.notes_seen;
      notes = std::move(job.private_notes);
    } else if (keep_notes && entry.meeting) {
      notes = entry.meeting->private_notes;
    }
    entry.meeting = std::make_shared<const IndexedMeeting>(IndexedMeeting{std::move(*record), std::move(notes)});
  }
  m_notes_loaded = keep_notes;

  auto snapshot = std::make_shared<std::vector<MeetingRef>>();
  snapshot->reserve(m_entries.size());
  for (const auto& [name, entry] : m_entries)
    if (entry.meeting) snapshot->push_back(entry.meeting);
  m_snapshot = std::move(snapshot);
}

MeetingSnapshot LibraryIndex::meetings(WithNotes notes) {
  const bool with_notes = notes == WithNotes::Yes;
  std::lock_guard lock(m_mutex);
  const fs::path dir = paths::notes_dir();
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    if (!m_valid || dir != m_dir || st.st_dev != m_dev || st.st_ino != m_ino) {
      if (!rebuild(dir, with_notes)) break;
      return m_snapshot;
    }
    if (!drain_events()) {
      forget();
      continue;
    }
    refresh(dir, with_notes);
    return m_snapshot;
  }
  forget();
  return uncached(notes);
}

std::size_t LibraryIndex::memory_bytes() const {
  std::lock_guard lock(m_mutex);
  auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  auto optional_text = [&](const std::optional<std::string>& s) { return s ? text(*s) : 0; };
  std::size_t bytes = 0;
  for (const auto& [name, entry] : m_entries) {
    bytes += sizeof(Entry) + sizeof(name) + text(name) + 4 * sizeof(void*);  // the map's node
    if (!entry.meeting) continue;
    const session::SessionRecord& r = entry.meeting->record;
    bytes += sizeof(IndexedMeeting) + 2 * sizeof(void*);  // with its shared count
    bytes += text(r.id) + text(r.title) + text(r.progress) + optional_text(r.summary_backend) +
             optional_text(r.summary) + optional_text(r.error) + optional_text(entry.meeting->private_notes);
  }
  if (m_snapshot) bytes += m_snapshot->capacity() * sizeof(MeetingRef);
  return bytes;
}

LibraryIndex& library_index() {
  static LibraryIndex index;
  return index;
}

MeetingSnapshot LibraryIndex::uncached(WithNotes notes) {
  auto out = std::make_shared<std::vector<MeetingRef>>();
  const fs::path dir = paths::notes_dir();
  for (auto& record : session::list_records()) {
    IndexedMeeting meeting{std::move(record), std::nullopt};
    if (notes == WithNotes::Yes) meeting.private_notes = read_notes(dir, meeting.record.id);
    out->push_back(std::make_shared<const IndexedMeeting>(std::move(meeting)));
  }
  return out;
}

}  // namespace sorvalen::mcp
