#include "mcp/library_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <string_view>

#include "base/clock.h"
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
// A file's own inode: an edit through any of its names, and a change of its
// link count (or mode, or times). Its name's changes come from the folder.
constexpr uint32_t kFileWatched = IN_MODIFY | IN_ATTRIB | IN_DONT_FOLLOW;
constexpr std::string_view kNotesSuffix = ".private.md";
// How long after its last change a file of an unwatched folder is read at
// every call: time stamps advance in steps (a clock tick here, up to a
// second or two on some network file systems).
constexpr time_t kUnsettledSeconds = 2;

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
  LibraryIndex::Seen seen;
  seen.exists = true;
  seen.always = S_ISLNK(st.st_mode) || st.st_nlink > 1;
  seen.ino = st.st_ino;
  seen.size = st.st_size;
  seen.mtime = st.st_mtim;
  seen.ctime = st.st_ctim;
  return seen;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether nothing tells of the file's changes but a look at every call.
bool needs_look(const LibraryIndex::Seen& seen) { return seen.exists && (seen.always || seen.wd < 0); }

// Whether a file seen as `before` when it was read and as `now` may differ
// from what was read: a file read through a link, or another name, always may.
bool differs(const LibraryIndex::Seen& before, const LibraryIndex::Seen& now) {
  return before.always || now.always || now.exists != before.exists || now.ino != before.ino ||
         now.size != before.size || !same_time(now.mtime, before.mtime) || !same_time(now.ctime, before.ctime);
}

// Whether the file may differ from what was read when it was seen as `before`.
bool moved(const LibraryIndex::Seen& before, int dir_fd, const std::string& name) {
  if (before.always) return true;
  return differs(before, look(dir_fd, name.c_str()));
}

// Whether the folder lies on a file system whose files may change without
// this kernel seeing it: a network or cluster file system (another machine
// writes on the server) or one served by a program in user space (FUSE: the
// files it shows change when what is behind it changes). inotify reports
// only the changes made through this kernel's own mount.
bool changes_unseen(int dir_fd) {
  struct statfs st {};
  if (::fstatfs(dir_fd, &st) != 0) return true;
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs, bindfs, rclone, gvfs, …)
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // OpenAFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x7461636F:  // OCFS2
    case 0x01161970:  // GFS2
    case 0x0BD00BD0:  // Lustre
    case 0x47504653:  // GPFS
      return true;
    default:
      return false;
  }
}

std::string notes_name(std::string_view id) { return std::string(id) + std::string(kNotesSuffix); }

std::string_view id_of(std::string_view record_name) { return *session::listed_record_id(record_name); }

// The private notes as the search reads them: "" when absent, unreadable or not UTF-8.
std::string read_notes(const fs::path& dir, std::string_view id) {
  auto text = paths::read_file(dir / notes_name(id));
  return text ? tools::readable_text(std::move(*text)) : std::string();
}

// Watched (when `inotify_fd` is set) and looked at before it is read: a
// change after either shows at the next call.
LibraryIndex::Seen watch_and_look(int inotify_fd, const fs::path& path) {
  const int wd = inotify_fd >= 0 ? ::inotify_add_watch(inotify_fd, path.c_str(), kFileWatched) : -1;
  LibraryIndex::Seen seen = look(AT_FDCWD, path.c_str());
  seen.wd = wd;
  return seen;
}

void run(const fs::path& dir, int inotify_fd, Job& job) {
  const std::string_view id = id_of(job.name);
  if (job.record) {
    job.record_seen = watch_and_look(inotify_fd, dir / job.name);
    if (job.record_seen.exists) job.loaded = session::read_listed_record(dir, job.name);
  }
  if (job.notes) {
    job.notes_seen = watch_and_look(inotify_fd, dir / notes_name(id));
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

LibraryIndex::LibraryIndex(FileWatches file_watches, FolderWatch folder_watch)
    : m_watch_files(file_watches == FileWatches::Yes), m_watch_folder(folder_watch == FolderWatch::WhenPossible) {}

LibraryIndex::~LibraryIndex() { forget(); }

bool LibraryIndex::watching() const {
  std::lock_guard lock(m_mutex);
  return m_valid;
}

void LibraryIndex::forget() {
  // Closing the instance ends every watch, the folder's and the files', and
  // drops the events still queued.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_wd = -1;
  m_file_watches.clear();
  m_per_call.clear();
  if (m_dir_fd >= 0) ::close(m_dir_fd);
  m_dir_fd = -1;
  m_valid = false;
  m_notes_loaded = false;
  m_entries.clear();
  m_stale.clear();
  m_snapshot.reset();
}

bool LibraryIndex::watch(const fs::path& dir) {
  if (!m_watch_folder) return false;
  if (m_fd < 0) m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_fd < 0) return false;
  struct stat before {};
  if (::stat(dir.c_str(), &before) != 0) return false;
  m_wd = ::inotify_add_watch(m_fd, dir.c_str(), kWatched);
  if (m_wd < 0) return false;
  // The watch and the handle are on the folder that was stat'ed, not one put
  // in its place meanwhile. On a file system whose changes may come from
  // elsewhere the watch would miss them: every call reads the folder.
  m_dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat after {};
  if (m_dir_fd < 0 || ::fstat(m_dir_fd, &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino || changes_unseen(m_dir_fd)) {
    forget();
    return false;
  }
  m_dir = dir;
  m_dev = after.st_dev;
  m_ino = after.st_ino;
  return true;
}

void LibraryIndex::attach(int wd, const std::string* name, bool notes) {
  if (wd >= 0) m_file_watches[wd].emplace_back(name, notes);
}

void LibraryIndex::detach(int wd, const std::string* name, bool notes) {
  auto it = m_file_watches.find(wd);
  if (it == m_file_watches.end()) return;  // ended already (the inode went)
  std::erase(it->second, std::pair(name, notes));
  if (!it->second.empty()) return;
  ::inotify_rm_watch(m_fd, wd);
  m_file_watches.erase(it);
}

void LibraryIndex::erase_entry(std::map<std::string, Entry, std::greater<>>::iterator it) {
  detach(it->second.record.wd, &it->first, false);
  detach(it->second.notes.wd, &it->first, true);
  m_per_call.erase(it->first);
  m_entries.erase(it);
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
      if (event->wd != m_wd) {
        // A file's own watch: read it again; a watch that ended (its inode
        // went) is forgotten, and the file read again gets a new one.
        auto it = m_file_watches.find(event->wd);
        if (it == m_file_watches.end()) continue;  // a watch given up earlier
        for (const auto& [name, notes] : it->second) {
          Stale& stale = m_stale[*name];
          (notes ? stale.notes : stale.record) = true;
        }
        if (event->mask & IN_IGNORED) m_file_watches.erase(it);
        continue;
      }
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
  // changed without an event (no watch of their own, or another name): read
  // again when they moved.
  const bool load_all_notes = with_notes && !m_notes_loaded;
  const bool keep_notes = with_notes || m_notes_loaded;
  if (load_all_notes)
    for (const auto& [name, entry] : m_entries) m_stale[name].notes = true;
  std::vector<std::pair<const std::string*, Entry*>> known;
  known.reserve(m_per_call.size());
  for (const std::string& name : m_per_call)
    if (auto it = m_entries.find(name); it != m_entries.end()) known.emplace_back(&it->first, &it->second);
  std::vector<Stale> moves(known.size());
  tasks::parallel_for(known.size(), [&](std::size_t i) {
    const auto& [name, entry] = known[i];
    moves[i].record = needs_look(entry->record) && moved(entry->record, m_dir_fd, *name);
    moves[i].notes = keep_notes && entry->meeting && entry->meeting->private_notes && needs_look(entry->notes) &&
                     moved(entry->notes, m_dir_fd, notes_name(id_of(*name)));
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
  const int inotify_fd = m_watch_files ? m_fd : -1;
  tasks::parallel_for(jobs.size(), [&](std::size_t i) { run(dir, inotify_fd, jobs[i]); });

  // A file read again keeps its watch, or takes the new one (another inode).
  auto take_seen = [this](Seen& seen, const Seen& now, const std::string* name, bool notes) {
    if (now.wd != seen.wd) {
      detach(seen.wd, name, notes);
      attach(now.wd, name, notes);
    }
    seen = now;
  };
  for (Job& job : jobs) {
    auto it = m_entries.try_emplace(job.name).first;
    const std::string* name = &it->first;
    Entry& entry = it->second;
    if (job.record) take_seen(entry.record, job.record_seen, name, false);
    if (job.notes) take_seen(entry.notes, job.notes_seen, name, true);
    if (job.record && !job.record_seen.exists) {
      erase_entry(it);
      continue;
    }
    if (needs_look(entry.record) || needs_look(entry.notes))
      m_per_call.insert(*name);
    else
      m_per_call.erase(*name);
    std::optional<session::SessionRecord> record;
    if (job.record) {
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
  {
    std::lock_guard lock(m_mutex);
    const fs::path dir = paths::notes_dir();
    for (int attempt = 0; attempt < 2; ++attempt) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
      if (!m_valid || dir != m_dir || st.st_dev != m_dev || st.st_ino != m_ino) {
        if (!rebuild(dir, with_notes)) break;
        m_polled.reset();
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
  }
  return polled(notes);
}

MeetingSnapshot LibraryIndex::polled(WithNotes notes) {
  std::shared_ptr<const Polled> taken;
  {
    std::lock_guard lock(m_mutex);
    taken = m_polled;
  }
  auto hand_over = [&](std::shared_ptr<const Polled> next) {
    std::lock_guard lock(m_mutex);
    // A call that began later may have handed over already: its answer stays.
    if (m_polled == taken) m_polled = std::move(next);
  };
  const fs::path dir = paths::notes_dir();
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  DIR* walk = nullptr;
  if (dir_fd >= 0 && ::fstat(dir_fd, &st) == 0) {
    const int walk_fd = ::dup(dir_fd);
    walk = walk_fd >= 0 ? ::fdopendir(walk_fd) : nullptr;
    if (walk == nullptr && walk_fd >= 0) ::close(walk_fd);
  }
  if (walk == nullptr) {  // no folder to read: no meetings
    if (dir_fd >= 0) ::close(dir_fd);
    hand_over(nullptr);
    return std::make_shared<const std::vector<MeetingRef>>();
  }
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(walk))
    if (session::listed_record_id(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(walk);
  // Greatest file name first, as session::list_records.
  std::sort(names.begin(), names.end(), std::greater<>());

  // What the last call read is only worth keeping for the same folder.
  const Polled* before = taken && taken->dir == dir && taken->dev == st.st_dev && taken->ino == st.st_ino
                             ? taken.get()
                             : nullptr;
  const bool keep_notes = notes == WithNotes::Yes || (before && before->notes_loaded);
  // A file changed within the file system's time stamp granularity of the
  // look may change again with the same size and times: it is read again at
  // the next call, until its change time lies behind.
  const time_t now = std::chrono::system_clock::to_time_t(base::clock()->wall_now());
  auto settle = [now](Seen& seen) {
    if (seen.exists && seen.ctime.tv_sec + kUnsettledSeconds > now) seen.always = true;
  };
  std::vector<Entry> entries(names.size());
  // Whether this call found anything the last one did not: otherwise its
  // answer is the last one's, handed out again.
  std::atomic<bool> changed = before == nullptr || names.size() != before->entries.size() ||
                              keep_notes != before->notes_loaded;
  tasks::parallel_for(names.size(), [&](std::size_t i) {
    const std::string& name = names[i];
    const Entry* old = nullptr;
    if (before) {
      auto it = before->entries.find(name);
      if (it != before->entries.end()) old = &it->second;
    }
    Entry& entry = entries[i];
    // Each file is looked at before it is read: a change after the look
    // shows at the next call.
    entry.record = look(dir_fd, name.c_str());
    if (!entry.record.exists) {  // gone since the walk
      changed = true;
      return;
    }
    const bool same_record = old && !differs(old->record, entry.record);
    settle(entry.record);
    std::optional<session::SessionRecord> record;
    if (!same_record) {
      record = session::read_listed_record(dir, name);
    } else if (old->meeting) {
      record = old->meeting->record;
    }
    if (!record) {
      if (!same_record) changed = true;
      return;
    }
    std::optional<std::string> private_notes;
    bool same_notes = !keep_notes;
    if (keep_notes) {
      const std::string_view id = id_of(name);
      entry.notes = look(dir_fd, notes_name(id).c_str());
      same_notes = old && old->meeting && old->meeting->private_notes && !differs(old->notes, entry.notes);
      settle(entry.notes);
      if (same_notes) {
        private_notes = old->meeting->private_notes;
      } else {
        private_notes = entry.notes.exists ? read_notes(dir, id) : std::string();
      }
    }
    if (same_record && same_notes) {
      entry.meeting = old->meeting;
      if (entry.record.always || entry.notes.always) changed = true;  // to be read again next time
    } else {
      entry.meeting = std::make_shared<const IndexedMeeting>(IndexedMeeting{std::move(*record), std::move(private_notes)});
      changed = true;
    }
  });
  ::close(dir_fd);
  if (!changed) return before->snapshot;

  auto next = std::make_shared<Polled>();
  next->dir = dir;
  next->dev = st.st_dev;
  next->ino = st.st_ino;
  next->notes_loaded = keep_notes;
  auto snapshot = std::make_shared<std::vector<MeetingRef>>();
  snapshot->reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!entries[i].record.exists) continue;
    if (entries[i].meeting) snapshot->push_back(entries[i].meeting);
    next->entries.emplace_hint(next->entries.end(), std::move(names[i]), std::move(entries[i]));
  }
  next->snapshot = snapshot;
  hand_over(std::move(next));
  return snapshot;
}

std::size_t LibraryIndex::memory_bytes() const {
  std::lock_guard lock(m_mutex);
  auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  auto optional_text = [&](const std::optional<std::string>& s) { return s ? text(*s) : 0; };
  std::size_t bytes = 0;
  auto count_entry = [&](const std::string& name, const Entry& entry) {
    bytes += sizeof(Entry) + sizeof(name) + text(name) + 4 * sizeof(void*);  // the map's node
    if (!entry.meeting) return;
    const session::SessionRecord& r = entry.meeting->record;
    bytes += sizeof(IndexedMeeting) + 2 * sizeof(void*);  // with its shared count
    bytes += text(r.id) + text(r.title) + text(r.progress) + optional_text(r.summary_backend) +
             optional_text(r.summary) + optional_text(r.error) + optional_text(entry.meeting->private_notes);
  };
  for (const auto& [name, entry] : m_entries) count_entry(name, entry);
  if (m_snapshot) bytes += m_snapshot->capacity() * sizeof(MeetingRef);
  if (m_polled) {
    for (const auto& [name, entry] : m_polled->entries) count_entry(name, entry);
    bytes += m_polled->snapshot->capacity() * sizeof(MeetingRef);
  }
  for (const auto& [wd, names] : m_file_watches)  // a hash node each, with its list
    bytes += sizeof(wd) + sizeof(names) + 3 * sizeof(void*) + names.capacity() * sizeof(names[0]);
  for (const std::string& name : m_per_call) bytes += sizeof(name) + text(name) + 4 * sizeof(void*);
  return bytes;
}

LibraryIndex& library_index() {
  static LibraryIndex index;
  return index;
}

}  // namespace sorvalen::mcp
