#include "app/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "platform/call_probe.h"

namespace sorvalen::updater {
namespace {

namespace fs = std::filesystem;

#ifndef SORVALEN_UPDATE_URL
#define SORVALEN_UPDATE_URL ""
#endif
#ifndef SORVALEN_UPDATE_PUBKEY
#define SORVALEN_UPDATE_PUBKEY ""
#endif
#ifndef SORVALEN_UPDATE_ENV_OVERRIDES
#define SORVALEN_UPDATE_ENV_OVERRIDES 0
#endif

[[maybe_unused]] std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

Result<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \t\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("not valid base64");
  }
  out.resize(length);
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// A minisign file given as text, or wrapped in base64.
std::vector<std::string> unwrap(std::string_view text) {
  auto lines = lines_of(text);
  if (!lines.empty() && lines[0].rfind("untrusted comment:", 0) == 0) return lines;
  if (auto decoded = base64_decode(text); decoded && decoded->rfind("untrusted comment:", 0) == 0) {
    return lines_of(*decoded);
  }
  return lines;
}

// Update addresses are https; plain http only to the loopback interface
// (tests). The host is the one the client will connect to, as the URL parser
// reads it, and user information is refused outright: in
// "http://127.0.0.1:1@192.0.2.2/pkg" the host is 192.0.2.2.
Status check_address(std::string_view url) {
  auto parsed = base::http::parse_url(url);
  const auto slashes = url.find("://");
  if (!parsed || slashes == std::string_view::npos) return fail("update address is not a URL: " + std::string(url));
  std::string_view authority = url.substr(slashes + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return fail("update address carries user information: " + std::string(url));
  if (parsed->scheme == "https") return {};
  const std::string& host = parsed->host;
  if (parsed->scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1"))
    return {};
  return fail("update address is not https: " + std::string(url));
}

// The value of `key:` in a trusted comment ("timestamp:1\tfile:x\tversion:1.2.3";
// fields apart by tabs or blanks), or nothing.
std::optional<std::string> comment_field(std::string_view comment, std::string_view key) {
  std::size_t start = 0;
  while (start < comment.size()) {
    std::size_t end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(start, end - start);
    if (field.size() > key.size() && field.substr(0, key.size()) == key && field[key.size()] == ':')
      return std::string(field.substr(key.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

// The file name a download address ends with ("…/pkg/sorvalen-1.2.3?x" gives
// "sorvalen-1.2.3").
std::string file_name_of(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(url.substr(url.rfind('/') + 1));
}

// The signed trusted comment must name what the feed offers: the same
// version and the same file. Else a validly signed older package could be
// offered as a newer version.
Status check_trusted_comment(std::string_view comment, const UpdateInfo& update) {
  auto version = comment_field(comment, "version");
  if (!version) return fail("the update signature names no version");
  auto same = compare_versions(*version, update.version);
  if (!same || *same != 0)
    return fail("the update signature is for version " + *version + ", not " + update.version);
  auto file = comment_field(comment, "file");
  if (!file || *file != file_name_of(update.url))
    return fail("the update signature is for file " + file.value_or("(none)") + ", not " + file_name_of(update.url));
  return {};
}

// `limit` holds while the body arrives (the transfer stops past it), the body
// comes uncompressed, and a download is given as long as it keeps moving
// (`stall_timeout_s` without a byte fails it) instead of a total time.
Result<std::string> fetch(base::http::Transport& transport, const std::string& url, size_t limit,
                          std::optional<long> stall_timeout_s = std::nullopt) {
  SV_CHECK(check_address(url));
  base::http::Request request;
  request.url = url;
  request.max_body_bytes = limit;
  request.uncompressed = true;
  request.stall_timeout_s = stall_timeout_s;
  auto response = transport.send(request);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status >= 300) {
    return fail("HTTP " + std::to_string(response->status) + " from " + url);
  }
  if (response->body_error) return fail(response->body_error->context("download of " + url + " incomplete"));
  if (response->body.size() > limit) {
    return fail("download of " + url + " exceeds " + std::to_string(limit) + " bytes");
  }
  return std::move(response->body);
}

Result<std::vector<unsigned long>> version_parts(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  if (auto cut = text.find_first_of("-+"); cut != std::string_view::npos) text = text.substr(0, cut);
  std::vector<unsigned long> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find('.', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece.size() > 9 || piece.find_first_not_of("0123456789") != std::string_view::npos) {
      return fail("not a version: " + std::string(text));
    }
    parts.push_back(std::stoul(std::string(piece)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `bytes` next to `target` under a fresh name, with `mode`, synced,
// then renames it over `target` and syncs the folder. The new file is removed
// on any failure before the rename.
Status replace_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::from_errno(errno).context("create " + temp));
  auto cleanup = [&](Error e) {
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  if (auto w = write_all(fd.get(), bytes); !w) return cleanup(w.error().context("write " + temp));
  if (::fchmod(fd.get(), mode) != 0) return cleanup(Error::from_errno(errno).context("chmod " + temp));
  if (::fsync(fd.get()) != 0) return cleanup(Error::from_errno(errno).context("sync " + temp));
  if (::close(fd.release()) != 0) return cleanup(Error::from_errno(errno).context("close " + temp));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return cleanup(Error::from_errno(errno).context("rename over " + target.string()));
  }
  Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

}  // namespace

Settings default_settings() {
  Settings s;
#if SORVALEN_UPDATE_ENV_OVERRIDES
  s.server_url = env_or("SORVALEN_UPDATE_URL", SORVALEN_UPDATE_URL);
  s.public_key = env_or("SORVALEN_UPDATE_PUBKEY", SORVALEN_UPDATE_PUBKEY);
#else
  // A release build takes its update server and key from the build alone:
  // whoever can set our environment must not choose what we install.
  s.server_url = SORVALEN_UPDATE_URL;
  s.public_key = SORVALEN_UPDATE_PUBKEY;
#endif
  while (!s.server_url.empty() && s.server_url.back() == '/') s.server_url.pop_back();
  s.current_version = SORVALEN_VERSION;
  // Read once: after an install renames a new file over it, the link names
  // the old, deleted file.
  static const fs::path executable = [] {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
  }();
  s.executable = executable;
  return s;
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto pa = SV_TRY(version_parts(a));
  auto pb = SV_TRY(version_parts(b));
  const size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  return pa < pb ? -1 : pa > pb ? 1 : 0;
}

Result<std::string> verify_signature(std::string_view data, std::string_view signature, std::string_view public_key) {
  if (sodium_init() < 0) return fail("libsodium could not start");
  // Public key: algorithm "Ed", key id (8 bytes), Ed25519 key (32 bytes).
  auto key_lines = unwrap(public_key);
  std::string key_text = key_lines.size() >= 2 ? key_lines[1] : key_lines.empty() ? "" : key_lines[0];
  auto key = base64_decode(key_text);
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) return fail("the update key is not a minisign public key");

  // Signature file: untrusted comment, signature line, trusted comment, global signature.
  auto lines = unwrap(signature);
  if (lines.size() < 4 || lines[2].rfind("trusted comment: ", 0) != 0) return fail("the update signature is malformed");
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return fail("the update signature is malformed");
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("unknown signature algorithm");
  if (sig->compare(2, 8, *key, 2, 8) != 0) return fail("the update was signed with another key");

  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  std::string digest;
  std::string_view signed_data = data;
  if (algorithm == "ED") {
    digest.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    signed_data = digest;
  }
  if (crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(signed_data.data()),
                                  signed_data.size(), pk) != 0) {
    return fail("the update's signature does not verify");
  }
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the update signature is malformed");
  std::string comment = sig->substr(10, 64) + lines[2].substr(std::strlen("trusted comment: "));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(comment.data()), comment.size(), pk) != 0) {
    return fail("the update signature's trusted comment does not verify");
  }
  return lines[2].substr(std::strlen("trusted comment: "));
}

Result<std::optional<UpdateInfo>> check(const Settings& settings, base::http::Transport& transport) {
  if (settings.server_url.empty()) return fail("no update server is configured");
  if (settings.public_key.empty()) return fail("no update key is configured");
  const std::string url = settings.server_url + std::string(kFeedPath);
  const std::string body = SV_TRY(fetch(transport, url, kMaxFeedBytes));
  const auto feed = nlohmann::json::parse(body, nullptr, false);
  if (!feed.is_object()) return fail("the update feed is not a JSON object");
  UpdateInfo info;
  for (auto [field, name] : {std::pair{&info.version, "version"}, {&info.url, "url"}, {&info.signature, "signature"}}) {
    auto it = feed.find(name);
    if (it == feed.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return fail(std::string("the update feed has no ") + name);
    }
    *field = it->get<std::string>();
  }
  const int order = SV_TRY(compare_versions(info.version, settings.current_version));
  if (order <= 0) return std::optional<UpdateInfo>();
  return std::optional<UpdateInfo>(std::move(info));
}

Status install(const Settings& settings, const UpdateInfo& update, base::http::Transport& transport) {
  if (settings.public_key.empty()) return fail("no update key is configured");
  if (settings.executable.empty()) return fail("the running executable is unknown");
  struct stat st {};
  if (::stat(settings.executable.c_str(), &st) != 0) {
    return fail(Error::from_errno(errno).context("stat " + settings.executable.string()));
  }
  // Nothing not newer than the running version installs, whatever offered it.
  const int order = SV_TRY(compare_versions(update.version, settings.current_version));
  if (order <= 0) return fail("update " + update.version + " is not newer than " + settings.current_version);
  SV_CHECK(check_address(update.url));
  const std::string package = SV_TRY(fetch(transport, update.url, kMaxPackageBytes, kStallTimeoutS));
  const std::string comment = SV_TRY(verify_signature(package, update.signature, settings.public_key));
  SV_CHECK(check_trusted_comment(comment, update));
  return replace_file(settings.executable, package, st.st_mode & 07777);
}

namespace {

// Each thread's "children" file lists the children it started (and those of
// threads that ended): one read each instead of a walk over every process of
// the system, which costs 15-30 ms on a busy desktop at the very start.
// Nothing when the kernel keeps no such files.
std::optional<std::vector<pid_t>> children_by_threads() {
  std::vector<pid_t> out;
  bool any = false;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    auto text = paths::read_file(it->path() / "children");
    if (!text) continue;
    any = true;
    std::istringstream in(*text);
    for (long pid = 0; in >> pid;) out.push_back(static_cast<pid_t>(pid));
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

std::vector<pid_t> children() {
  if (auto found = children_by_threads()) return *found;
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (platform::process_parent(pid) == self) out.push_back(pid);
  }
  return out;
}

void reap(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

namespace {

// Marks every descriptor from `first` on close-on-exec (marked, not closed:
// other threads may still be using them until the exec).
void close_on_exec_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each open descriptor in turn.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd < first) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

Status restart(const fs::path& executable, std::vector<std::string> args, const std::vector<int>& keep_open,
               const std::vector<std::string>& set_env) {
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view current(*entry);
    const auto same_name = [&](const std::string& set) {
      const auto eq = set.find('=');
      return eq != std::string::npos && current.starts_with(std::string_view(set).substr(0, eq + 1));
    };
    if (std::none_of(set_env.begin(), set_env.end(), same_name)) env_text.emplace_back(current);
  }
  env_text.insert(env_text.end(), set_env.begin(), set_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::fflush(nullptr);
  // The new image starts with standard input, output and error alone, as a
  // fresh start does: nothing of this image (the MCP port, sockets, files a
  // library opened without close-on-exec) is held by it or passed on to the
  // programs it starts.
  close_on_exec_from(STDERR_FILENO + 1);
  for (const int fd : keep_open) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  ::execve(executable.c_str(), argv.data(), envp.data());
  return fail(Error::from_errno(errno).context("restart " + executable.string()));
}

}  // namespace sorvalen::updater
