// Single instance through a Unix socket: the running instance holds an exclusive
// lock on "instance.lock" and listens on "instance.sock" in a private folder;
// a later launch fails to take the lock, connects and sends its arguments.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "base/diag.h"
#include "base/paths.h"

namespace sorvalen::platform {
namespace {

namespace fs = std::filesystem;

// A hand-over is a few paths; anything larger is refused.
constexpr uint32_t kMaxMessageBytes = 1 << 20;
constexpr int kIoTimeoutMs = 2000;

// Owns one descriptor and closes it on destruction; -1 stands for none. Declaring the moves
// removes copying, so two objects never close the same number. release() gives the descriptor up
// without closing it, while reset() closes the old one first.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& o) noexcept : m_fd(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  explicit operator bool() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

void set_timeouts(int fd) {
  // 2000 ms becomes 2 s and 0 µs. The limit holds for each send or recv call, not for a whole
  // message, so a peer that keeps trickling bytes can take longer.
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A stream socket may accept only part of the data, so this goes on from where the last send
// stopped. MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by
// default end the process. A timeout also ends in false.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// True only once exactly `size` bytes are in; a peer that closes early (recv gives 0), an error or
// a timeout gives false. A size of 0 succeeds without touching the socket.
bool read_all(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The size must stay below the array's, since the terminating NUL is copied too: with Linux's
  // 108-byte sun_path the longest path is 107 bytes.
  if (text.size() >= sizeof addr.sun_path) return fail("instance socket path too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The folder must be ours alone: created 0700, owned by this user, no access for others.
Status check_private_dir(const fs::path& dir) {
  SV_CHECK(paths::create_dirs(dir));
  struct stat st{};
  // lstat does not follow a symbolic link, so a link put in the folder's place fails the S_ISDIR
  // test below. A mode of 0750 leaves 050 under the mask and is refused; 0700 leaves 0.
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::from_errno(errno).context("stat " + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail("instance folder is not private: " + dir.string());
  }
  return {};
}

// The hand-over's wire form: the working folder, then each argument, every
// one as a 4-byte big-endian length and its bytes. Paths are bytes, not text:
// a file name that is not UTF-8 must arrive exactly as it was given.
void append_u32(std::string& out, uint32_t value) {
  // Highest byte first: 300 (0x12c) is appended as 00 00 01 2c.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

uint32_t read_u32(const char* data) {
  // Read as unsigned: where char is signed, a byte such as 0xff would widen to a negative value
  // and spoil the upper bits.
  const auto* b = reinterpret_cast<const unsigned char*>(data);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// None when a field does not fit the size cap.
std::optional<std::string> encode(const Handover& h) {
  std::string out;
  auto field = [&out](const std::string& bytes) {
    // The cap covers the whole body, length prefixes included, so whatever encodes here also
    // passes the size test in handle().
    if (bytes.size() > kMaxMessageBytes || out.size() + 4 + bytes.size() > kMaxMessageBytes) return false;
    append_u32(out, static_cast<uint32_t>(bytes.size()));
    out += bytes;
    return true;
  };
  if (!field(h.cwd)) return std::nullopt;
  for (const std::string& arg : h.args) {
    if (!field(arg)) return std::nullopt;
  }
  return out;
}

// Reverses encode(): 00 00 00 02 "/t" 00 00 00 00 gives the working folder "/t" and one empty
// argument. A cut-off length or a field longer than what remains rejects the whole body, so no
// partial hand-over comes out.
std::optional<Handover> decode(std::string_view body) {
  std::vector<std::string> fields;
  while (!body.empty()) {
    if (body.size() < 4) return std::nullopt;
    const uint32_t size = read_u32(body.data());
    body.remove_prefix(4);
    if (size > body.size()) return std::nullopt;
    fields.emplace_back(body.substr(0, size));
    body.remove_prefix(size);
  }
  if (fields.empty()) return std::nullopt;  // not even the working folder
  Handover h;
  h.cwd = std::move(fields.front());
  h.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return h;
}

class UnixInstanceServer final : public InstanceServer {
 public:
  UnixInstanceServer(Fd lock, Fd listener, fs::path socket_path, std::function<void(Handover)> on_handover)
      : m_lock(std::move(lock)), m_listener(std::move(listener)), m_socket_path(std::move(socket_path)),
        m_on_handover(std::move(on_handover)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      m_stop_read.reset(pipe_fds[0]);
      m_stop_write.reset(pipe_fds[1]);
    }
    // Started last, since serve() uses the listener, the pipe and the handler as soon as it runs.
    m_thread = std::thread([this] { serve(); });
  }
  // Only lent: the descriptor stays owned by m_lock, and closing it elsewhere would break that
  // ownership.
  int lock_descriptor() const override { return m_lock.get(); }

  // The byte in the pipe wakes the poll in serve(), and the join waits for a hand-over in
  // progress. The socket file is removed while m_lock is still open, as members are destroyed
  // after this body; a successor binds its own socket only once it has the lock, so its file is
  // not the one removed.
  ~UnixInstanceServer() override {
    if (m_stop_write) {
      char c = 0;
      [[maybe_unused]] auto n = ::write(m_stop_write.get(), &c, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    ::unlink(m_socket_path.c_str());
  }

 private:
  void serve() {
    pthread_setname_np(pthread_self(), "sorvalen-inst");
    while (true) {
      pollfd fds[2] = {{m_listener.get(), POLLIN, 0}, {m_stop_read.get(), POLLIN, 0}};
      int n = ::poll(fds, m_stop_read ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        diag::log("instance", "poll: " + std::string(std::strerror(errno)));
        return;
      }
      // Tested before the listener, so a stop request wins over connections still waiting.
      if (m_stop_read && (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & POLLIN) {
        // Connections are served one after another on this thread; conn closes its descriptor at
        // the end of each round, whatever handle() made of it.
        Fd conn(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn) handle(conn.get());
      }
    }
  }

  void handle(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the peer's user id does not depend on anything the
    // peer sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      diag::log("instance", "hand-over from another user refused");
      return;
    }
    set_timeouts(fd);
    char header[4];
    if (!read_all(fd, header, 4)) return;
    const uint32_t size = read_u32(header);
    // Checked before the body is allocated, so a bogus length cannot ask for up to 4 GiB.
    if (size > kMaxMessageBytes) {
      diag::log("instance", "hand-over too large: " + std::to_string(size) + " bytes");
      return;
    }
    std::string body(size, '\0');
    if (!read_all(fd, body.data(), size)) return;
    auto handover = decode(body);
    if (!handover) {
      diag::log("instance", "unreadable hand-over");
      return;
    }
    // Acknowledged before the handler runs: the launch that sent it waits for this byte under a
    // timeout and should not depend on how long the handler takes. The byte therefore means
    // received and decoded, not carried out.
    write_all(fd, "k", 1);
    // An exception leaving the thread's function would terminate the process.
    try {
      if (m_on_handover) m_on_handover(std::move(*handover));
    } catch (...) {
      diag::log("instance", "hand-over handler failed");
    }
  }

  Fd m_lock;
  Fd m_listener;
  fs::path m_socket_path;
  std::function<void(Handover)> m_on_handover;
  Fd m_stop_read, m_stop_write;
  std::thread m_thread;
};

Status send_handover(const sockaddr_un& addr, const Handover& mine) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::from_errno(errno).context("socket"));
  // Fails while the running instance holds the lock but does not listen yet; the caller's loop
  // then tries again.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::from_errno(errno).context("connect to the running instance"));
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // Checked before anything is sent, so the arguments do not reach another user's process.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    return fail("the running instance belongs to another user");
  }
  set_timeouts(fd.get());
  const auto body = encode(mine);
  if (!body) return fail("arguments too large to hand over");
  std::string message;
  append_u32(message, static_cast<uint32_t>(body->size()));
  message += *body;
  char ack = 0;
  if (!write_all(fd.get(), message.data(), message.size()) || !read_all(fd.get(), &ack, 1) || ack != 'k') {
    return fail("the running instance did not take the hand-over");
  }
  return {};
}

}  // namespace

fs::path default_instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is passed over. The fallback carries the user id because the temporary folder
  // is usually shared: user 1000 gets "sorvalen-1000".
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / "sorvalen";
  return fs::temp_directory_path() / ("sorvalen-" + std::to_string(::getuid()));
}

namespace {

// The lock file's descriptor that the image this process replaced kept open
// for it (a restart into an update), named by kInheritedLockVariable: this
// process then already holds the lock. Marked close-on-exec again, as a fresh
// open is. Read once: the variable leaves the environment.
Fd inherited_lock(const fs::path& lock_path) {
  const char* named = std::getenv(kInheritedLockVariable);
  if (named == nullptr) return Fd();
  char* end = nullptr;
  const long fd = std::strtol(named, &end, 10);
  // The whole text must be a number above the standard streams: "7" passes, while "", "7x" and "2"
  // do not.
  const bool number = end != named && *end == '\0' && fd > STDERR_FILENO && fd <= INT_MAX;
  ::unsetenv(kInheritedLockVariable);
  struct stat want {}, have {};
  // The number alone proves nothing, so the descriptor must refer to the very file at the lock
  // path, by device and inode. On a mismatch it is not closed, since it may belong to something
  // else.
  if (!number || ::lstat(lock_path.c_str(), &want) != 0 || ::fstat(static_cast<int>(fd), &have) != 0 ||
      have.st_dev != want.st_dev || have.st_ino != want.st_ino) {
    return Fd();
  }
  (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return Fd(static_cast<int>(fd));
}

}  // namespace

// Gives a claim holding a server when this process becomes the instance, an empty claim when the
// running one took the hand-over, and an error otherwise.
Result<InstanceClaim> claim_single_instance(const fs::path& dir, const Handover& mine,
                                            std::function<void(Handover)> on_handover) {
  SV_CHECK(check_private_dir(dir));
  const fs::path lock_path = dir / "instance.lock";
  const fs::path socket_path = dir / "instance.sock";
  auto addr = SV_TRY(socket_address(socket_path));

  // The running instance may still be starting (lock taken, not yet listening):
  // a later launch retries for a few seconds before it gives up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Fd kept = inherited_lock(lock_path);
  while (true) {
    // The inherited descriptor serves the first round only; later rounds open the file anew.
    Fd lock = kept ? std::move(kept) : Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail(Error::from_errno(errno).context("open " + lock_path.string()));
    // flock belongs to the open file description, so an inherited descriptor that already holds
    // the lock succeeds again. The kernel drops the lock when the last descriptor closes, even
    // after a crash, so a leftover file blocks nobody.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      ::unlink(socket_path.c_str());  // left by an instance that ended without cleaning up
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!listener) return fail(Error::from_errno(errno).context("socket"));
      // bind creates the socket file with the mode the umask leaves, here without access for
      // others. The mask is process-wide, so it is put back straight after.
      const mode_t old_mask = ::umask(077);
      const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      ::umask(old_mask);
      if (bound != 0) return fail(Error::from_errno(errno).context("bind " + socket_path.string()));
      if (::listen(listener.get(), 8) != 0) return fail(Error::from_errno(errno).context("listen"));
      return InstanceClaim{std::make_unique<UnixInstanceServer>(std::move(lock), std::move(listener), socket_path,
                                                                std::move(on_handover))};
    }
    if (errno != EWOULDBLOCK) return fail(Error::from_errno(errno).context("lock " + lock_path.string()));
    auto sent = send_handover(addr, mine);
    if (sent) return InstanceClaim{};
    // Tested after an attempt, so at least one is made. If the running instance ends meanwhile, a
    // later round gets the lock and this process takes its place.
    if (std::chrono::steady_clock::now() >= deadline) return fail(sent.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace sorvalen::platform
