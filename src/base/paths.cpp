/*
 * Locates the data folder under the user's home, creates and tightens its directories, reads and
 * replaces files, and checks names before they are used in paths. write_atomic runs in a fixed
 * order: create the parent, fill and flush a temporary file, rename it, flush the folder.
 * read_file is a thin layer over read_file_if_exists. System call failures are returned as
 * errno-based errors or logged, except that an unresolvable home ends the process. No state is
 * kept between calls.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>

#include "base/diag.h"

namespace sorvalen::paths {
namespace {


Status errno_status(int code) { return fail(Error::from_errno(code)); }

// Returns 0 or an errno value. Flushing the folder makes a rename in it durable, since the file's
// own fsync does not cover its directory entry.
int fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd);
  // Saved before close, which may change errno.
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems refuse fsync on folders; the rename is already done then.
  return (err == EINVAL || err == EROFS) ? 0 : err;
}

// A new, empty temporary file in `dir` (mode 0600), with a short unique name
// so that a target whose name is near the length limit can still be written.
int create_temporary(const fs::path& dir, fs::path& tmp) {
  // The temporary file sits beside the target because rename cannot cross file systems. mkostemps
  // rewrites the six X characters in place, and its 4 is the length of the .tmp suffix.
  std::string name = (dir.empty() ? fs::path(".") : dir) / ".XXXXXX.tmp";
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd >= 0) tmp = std::move(name);
  return fd;
}

// True for an empty string, so callers have to fix the length themselves, as is_session_id does.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  // sysconf returns -1 when it has no suggested size, hence the fallback.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; only found tells that apart.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    // pw_dir points into buf, so the path copies it before buf goes away.
    return fs::path(found->pw_dir);
  }
  std::fputs("não foi possível resolver o diretório do usuário\n", stderr);
  std::exit(1);
}

fs::path data_dir() { return home_dir() / ".sorvalen"; }
fs::path config_file() { return data_dir() / "config.yaml"; }
fs::path settings_overlay_file() { return data_dir() / "settings.local.json"; }
fs::path folders_file() { return data_dir() / "folders.json"; }
fs::path sync_state_file() { return data_dir() / "sync.json"; }
fs::path corrections_file() { return data_dir() / "corrections.json"; }
fs::path notes_dir() { return data_dir() / "notes"; }
fs::path transcripts_dir() { return data_dir() / "transcripts"; }
fs::path recordings_dir() { return data_dir() / "recordings"; }

Status create_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  // Ancestors come first: for /a/b/c with only /a present, the recursion stops at /a, then b and c
  // are made. The parent of / is / itself, which the second test keeps from recursing forever.
  if (!parent.empty() && parent != dir) SV_CHECK(create_dirs(parent));
  // EEXIST is accepted because another thread or process may have created the folder since the
  // check above; the next line then rejects anything that is not a folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_status(errno);
  if (!fs::is_directory(dir, ec)) return errno_status(ENOTDIR);
  return {};
}

void make_data_dirs_private() {
  for (const fs::path& dir : {data_dir(), notes_dir(), transcripts_dir(), recordings_dir()}) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The mask includes the setuid, setgid and sticky bits, so 01700 is reset just as 0755 is.
    if ((st.st_mode & 07777) == 0700) continue;
    if (::chmod(dir.c_str(), 0700) != 0)
      diag::log("paths", "chmod 0700 " + dir.string() + ": " + Error::from_errno(errno).full());
  }
}

Status write_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  SV_CHECK(create_dirs(parent));

  fs::path tmp;
  int fd = create_temporary(parent, tmp);
  if (fd < 0) return errno_status(errno);

  // The error code arrives as an argument, so it is read before close and unlink can overwrite
  // errno.
  auto abandon = [&](int code) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errno_status(code);
  };
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may take only part of the data: if 4 of 10 bytes go out, p moves on by 4 and 6 remain.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Has to come before the rename, or a crash could leave the target name on a file whose bytes
  // never reached the disk.
  if (::fsync(fd) != 0) return abandon(errno);
  // Some file systems report a failed write only at close. abandon is not used from here on
  // because it would close the descriptor again, and by then another thread may own that number.
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return errno_status(code);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return errno_status(code);
  }
  // The rename is what makes the write happen: from here on the target holds
  // the new bytes, so a failing folder flush is only reported in the log.
  if (int code = fsync_dir(parent); code != 0)
    diag::log("paths", "fsync da pasta " + (parent.empty() ? std::string(".") : parent.string()) + ": " +
                           Error::from_errno(code).full());
  return {};
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  auto got = SV_TRY(read_file_if_exists(path, max_bytes));
  if (!got) return fail(Error::from_errno(ENOENT));
  return std::move(*got);
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is still the one from open; only absence becomes nullopt.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Error::from_errno(errno));
  }
  // A regular file is read straight into the string, to the length it has
  // now (or just past max_bytes); anything else, such as a pipe or a file
  // whose length reads 0, until its end.
  constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  std::size_t want = kUnknown;
  struct stat st {};
  // The extra byte lets the caller see that the limit was passed: with max_bytes 10, a 50-byte
  // file yields 11 bytes. The unlimited case is kept apart because adding 1 to it would wrap to 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    want = std::min(static_cast<std::size_t>(st.st_size), max_bytes == kUnknown ? kUnknown : max_bytes + 1);
  const std::size_t room = want == kUnknown ? 65536 : want;
  std::string out;
  std::size_t used = 0;
  while (used < want) {
    // A regular file gets its full size in one step. With an unknown length the buffer starts at
    // 65536 and doubles to 131072, 262144 and so on.
    if (used == out.size()) out.resize(out.size() + std::max(room, out.size()));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fail(Error::from_errno(code));
    }
    // End of input, which can come before want if the file shrank after fstat.
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) break;
  }
  ::close(fd);
  out.resize(used);
  return out;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would cut the name short in system calls that take C strings.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_session_id(std::string_view id) {
  // YYYYMMDD-HHMMSS[-mmm]
  if (id.size() != 15 && id.size() != 19) return false;
  if (!all_digits(id.substr(0, 8)) || id[8] != '-' || !all_digits(id.substr(9, 6))) return false;
  if (id.size() == 19 && (id[15] != '-' || !all_digits(id.substr(16, 3)))) return false;
  return true;
}

}  // namespace sorvalen::paths
