// The meeting library as the agents' listing and search read it, kept in
// memory: every readable record of `notes` and, once a search has asked for
// them, each meeting's private notes.
//
// The files stay the truth. The index is made from one walk of `notes` and
// kept fresh by inotify on that folder: every event names the file that
// changed (created, written, renamed in or out, deleted, its mode changed),
// and the next call reads that file again before answering. A call therefore
// answers exactly what `session::list_records` and reading the notes files
// answer at that moment. What inotify on the folder cannot see is read at
// every call: an entry that is a symbolic link or a file with more than one
// link (written through its other name, it changes without an event on
// `notes`); and every file is looked at when the folder cannot be watched
// (no such folder, no inotify instance or watch left) or lies on a file
// system whose changes inotify does not see (NFS, CIFS, FUSE and the like:
// what another machine or the program behind the mount changes raises no
// event here), as below. A file that
// gains a link raises no event on the folder either, so each indexed file
// also has a watch on its own inode, added before it is read: the link
// count's change comes as its attribute event and an edit through any name
// as its modify event, and the file is read again. A file that could not get
// such a watch (the system's limit of watches reached) is compared at every
// call with what it was when read (inode, size, times) instead, and read
// again when it differs. The
// whole index is made again when events were lost (queue overflow), when the
// folder was removed or moved, or when `notes` (HOME, or the folder at that
// path) is another folder than the one watched.
//
// Where the folder cannot be watched (or its events not trusted), each call
// walks the folder and compares each file's status (inode, size, times) with
// what it was when read, and reads again only the files that differ, as
// for the files without a watch of their own above; the unchanged meetings
// are taken from the last call's answer (the answer itself when nothing
// changed). That work is done outside the lock, so calls at once run side by
// side.
//
// Thread-safety: every member may be called from any thread; one mutex
// serialises the refresh of the watched index and guards the hand-over of
// the unwatched one. Snapshots are immutable and shared: a caller keeps its
// snapshot while later calls refresh the index.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/session.h"

namespace sorvalen::mcp {

struct IndexedMeeting {
  session::SessionRecord record;
  // The private notes as the search reads them ("" when absent, unreadable
  // or not UTF-8); none in entries of snapshots taken without notes.
  std::optional<std::string> private_notes;
};
using MeetingRef = std::shared_ptr<const IndexedMeeting>;
using MeetingSnapshot = std::shared_ptr<const std::vector<MeetingRef>>;

enum class WithNotes { No, Yes };

class LibraryIndex {
 public:
  // Whether indexed files get watches of their own; without them (tests of
  // the fallback) every file is compared at every call, as when the system's
  // limit of watches is reached.
  enum class FileWatches { Yes, No };
  // Whether the folder is watched when it can be; `Never` treats it as one
  // whose changes inotify does not see (a network or FUSE mount), on any file
  // system, for the tests and the benchmark of that mode.
  enum class FolderWatch { WhenPossible, Never };
  explicit LibraryIndex(FileWatches file_watches = FileWatches::Yes,
                        FolderWatch folder_watch = FolderWatch::WhenPossible);
  ~LibraryIndex();
  LibraryIndex(const LibraryIndex&) = delete;
  LibraryIndex& operator=(const LibraryIndex&) = delete;

  // The readable records of `notes`, greatest file name (newest id) first,
  // as session::list_records gives them now; with notes, each with its
  // private notes. Blocking file reads for what changed since the last call.
  MeetingSnapshot meetings(WithNotes notes);

  // The bytes the index holds (records, notes, names and the snapshot), for
  // the benchmark.
  std::size_t memory_bytes() const;
  // Whether the index is kept by inotify (false: every call looks at every file).
  bool watching() const;

  // A file of an indexed meeting as it was when it was read last.
  struct Seen {
    bool exists = false;
    // Read at every call: a symbolic link, or a file with another name
    // outside `notes`, through which it changes without an event here; in an
    // unwatched folder also a file changed in the last seconds, whose next
    // change may leave its size and times as they were.
    bool always = false;
    // The watch on the file's own inode; -1: none (absent, or no watch left),
    // and then the file is compared at every call.
    int wd = -1;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
  };

 private:
  struct Entry {
    MeetingRef meeting;  // none: the file does not load
    Seen record;
    Seen notes;
  };

  // What a refresh reads again of one record file name.
  struct Stale {
    bool record = false;
    bool notes = false;
  };

  // Names and files whose watch is `wd`, or none: kept in step with the
  // entries' `Seen::wd`.
  void attach(int wd, const std::string* name, bool notes);
  void detach(int wd, const std::string* name, bool notes);
  void erase_entry(std::map<std::string, Entry, std::greater<>>::iterator it);
  bool watch(const std::filesystem::path& dir);
  bool rebuild(const std::filesystem::path& dir, bool with_notes);
  void forget();
  bool drain_events();
  void refresh(const std::filesystem::path& dir, bool with_notes);
  // The unwatched folder's meetings as the last call left them.
  struct Polled {
    std::filesystem::path dir;
    dev_t dev = 0;
    ino_t ino = 0;
    bool notes_loaded = false;
    std::map<std::string, Entry, std::greater<>> entries;  // by record file name
    MeetingSnapshot snapshot;
  };
  // A call on the unwatched folder, outside the lock but for taking and
  // handing over the last answer.
  MeetingSnapshot polled(WithNotes notes);

  mutable std::mutex m_mutex;
  const bool m_watch_files;
  const bool m_watch_folder;
  std::shared_ptr<const Polled> m_polled;
  int m_fd = -1;
  int m_wd = -1;
  int m_dir_fd = -1;  // the watched folder, for the files' looks at every call
  std::filesystem::path m_dir;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  bool m_valid = false;
  bool m_notes_loaded = false;
  std::map<std::string, Entry, std::greater<>> m_entries;  // by record file name
  std::map<std::string, Stale> m_stale;                    // by record file name
  // Each file watch's record names (keys of m_entries) and whether it is
  // their notes file: usually one; more when names share an inode.
  std::unordered_map<int, std::vector<std::pair<const std::string*, bool>>> m_file_watches;
  // Record names whose record or notes file is compared at every call.
  std::set<std::string, std::greater<>> m_per_call;
  MeetingSnapshot m_snapshot;
};

// The process's index, used by the meeting tools.
LibraryIndex& library_index();

}  // namespace sorvalen::mcp
