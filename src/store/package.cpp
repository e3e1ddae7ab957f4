#include "store/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/paths.h"
#include "base/texts.h"
#include "store/session_id.h"
#include "store/transcript.h"

namespace sorvalen::package {
namespace {

namespace fs = std::filesystem;

Error text(std::string_view pt, std::string_view en) { return Error(std::string(texts::pick(pt, en))); }

Error not_a_package() { return text("Isso não é um pacote Sorvalen.", "This is not a Sorvalen package."); }

// The file's text, or the JSON it holds; the fallback when it cannot be read or parsed.
std::string read_text_or_empty(const fs::path& path) { return paths::read_file(path).value_or(std::string()); }

json::Value read_json_or(const fs::path& path, json::Value fallback) {
  auto text = paths::read_file(path);
  if (!text) return fallback;
  auto value = json::parse_strict(*text);
  if (!value) return fallback;
  return std::move(*value);
}

// The id of an imported meeting: its start time in local time with the first
// free counter, or a fresh id from the clock.
std::string import_id(double started_at) {
  const double whole = std::trunc(started_at);
  if (std::isfinite(whole) && whole >= -6.7e16 && whole <= 6.7e16) {
    const std::time_t t = static_cast<std::time_t>(whole);
    std::tm local{};
    char stamp[32];
    // A year past 9999 (or before 1000) makes no session id: the clock's id then.
    if (::localtime_r(&t, &local) != nullptr && std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) > 0 &&
        paths::is_session_id(std::string(stamp) + "-000")) {
      for (int counter = 0; counter < 1000; ++counter) {
        char id[48];
        std::snprintf(id, sizeof id, "%s-%03d", stamp, counter);
        std::error_code ec;
        if (!fs::exists(session::record_path(id), ec) && !ec) return id;
      }
    }
  }
  return session::format_id(base::clock()->wall_now());
}

// The bytes of a regular file, reading just past kMaxPackageBytes at most, so
// that a huge file is refused without being loaded whole. The file is opened
// without blocking and refused unless it is a regular file: a FIFO or a device
// would otherwise hold the command thread until someone writes to it.
Result<std::string> read_regular_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(Error::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(text("Isso não é um arquivo comum.", "This is not a regular file."));
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return fail(Error::from_errno(code));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxPackageBytes) break;
  }
  ::close(fd);
  return out;
}

std::mutex& import_lock() {
  static std::mutex m;
  return m;
}

// The files one import has written so far; removed again unless committed.
class WrittenFiles {
 public:
  WrittenFiles() = default;
  WrittenFiles(const WrittenFiles&) = delete;
  WrittenFiles& operator=(const WrittenFiles&) = delete;
  ~WrittenFiles() {
    for (auto it = m_paths.rbegin(); it != m_paths.rend(); ++it) ::unlink(it->c_str());
  }
  [[nodiscard]] Status write(const fs::path& path, std::string_view bytes) {
    SV_CHECK(paths::write_atomic(path, bytes));
    m_paths.push_back(path);
    return {};
  }
  void commit() { m_paths.clear(); }

 private:
  std::vector<fs::path> m_paths;
};

}  // namespace

Status export_meeting(std::string_view id, const fs::path& path) {
  session::SessionRecord record = SV_TRY(session::load_record(id));
  // The record loaded, so the id has the session-id form and may name files.
  json::Value pkg = json::Value::object();
  const double now = base::wall_seconds();
  pkg["exported_at"] = now > 0.0 ? now : 0.0;
  pkg["magic"] = std::string(kMagic);
  pkg["note_md"] = read_text_or_empty(session::summary_note_path(id));
  pkg["participants"] = read_json_or(session::participants_path(id), nullptr);
  pkg["private_notes"] = read_text_or_empty(session::private_notes_path(id));
  pkg["record"] = record.to_value();
  pkg["segments"] = read_json_or(session::segments_path(id), json::Value::array());
  pkg["version"] = 1;

  // The folder is the user's choice: never create it. write_atomic writes a
  // temporary file in it and renames it over the target only when complete.
  const fs::path parent = path.parent_path();
  struct stat st {};
  if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) return fail(Error::from_errno(errno));
  if (!parent.empty() && !S_ISDIR(st.st_mode)) return fail(Error::from_errno(ENOTDIR));
  return paths::write_atomic(path, json::pretty(pkg));
}

Result<MeetingPackage> read(const fs::path& path) {
  // A path that ends in "/", "/." or "/.." names a folder, never a package
  // file (the file system would only answer "Not a directory" for a file
  // there). Only the path's end is looked at, as its written form: the rest
  // goes to the file system as given.
  const fs::path end = path.lexically_normal().filename();
  if (!path.empty() && (end.empty() || end == "." || end == "..")) return fail(not_a_package());
  std::string bytes = SV_TRY(read_regular_file(path));
  if (bytes.size() > kMaxPackageBytes)
    return fail(text("Arquivo .sorv grande demais (mais de 64 MiB).", "The .sorv file is too large (over 64 MiB)."));

  auto parsed = json::parse_strict(bytes, json::DuplicateKeys::Refuse, kMaxPackageValues);
  if (!parsed) {
    if (parsed.error().message() == "too many values")
      return fail(text("Arquivo .sorv grande demais (mais de 1.000.000 valores).",
                       "The .sorv file is too large (over 1,000,000 values)."));
    if (parsed.error().message() == "recursion limit exceeded")
      return fail(text("Arquivo .sorv aninhado demais.", "The .sorv file is nested too deeply."));
    return fail(text("Arquivo .sorv inválido.", "Invalid .sorv file."));
  }
  json::Value value = std::move(*parsed);

  const auto magic = value.is_object() ? value.find("magic") : value.end();
  if (!value.is_object() || value.empty() || magic == value.end() || !magic->is_string() ||
      magic->get_ref<const std::string&>() != kMagic)
    return fail(not_a_package());

  if (auto version = value.find("version");
      version != value.end() && version->is_number_unsigned() && version->get<std::uint64_t>() > 1)
    return fail(text("Pacote feito por uma versão mais nova do Sorvalen.",
                     "Package was made by a newer version of Sorvalen."));

  const auto record_value = value.find("record");
  if (record_value == value.end()) return fail(text("Pacote sem reunião.", "Package has no meeting."));

  auto record = session::SessionRecord::from_value(*record_value);
  if (!record || !paths::is_session_id(record->id))
    return fail(text("Reunião do pacote ilegível.", "Unreadable meeting in package."));

  return MeetingPackage{std::move(value), std::move(*record)};
}

Result<session::SessionRecord> import_meeting(const MeetingPackage& package) {
  const json::Value& object = package.value;
  std::lock_guard lock(import_lock());
  session::SessionRecord record = package.record;
  record.id = import_id(record.started_at);
  record.state = session::SessionState::Done;
  record.error.reset();
  record.progress.clear();

  WrittenFiles written;
  if (auto it = object.find("note_md"); it != object.end() && it->is_string())
    SV_CHECK(written.write(session::summary_note_path(record.id), it->get_ref<const std::string&>()));
  if (auto it = object.find("private_notes"); it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    SV_CHECK(written.write(session::private_notes_path(record.id), it->get_ref<const std::string&>()));
  const auto segments_it = object.find("segments");
  if (auto segments =
          session::Segment::list_from_value(segments_it == object.end() ? json::Value::array() : *segments_it)) {
    SV_CHECK(written.write(session::transcript_text_path(record.id), session::transcript_text(*segments)));
    SV_CHECK(written.write(session::segments_path(record.id), session::Segment::write_pretty_list(*segments)));
  }
  if (auto it = object.find("participants"); it != object.end() && !it->is_null()) {
    if (auto participants = session::Participants::from_value(*it))
      SV_CHECK(written.write(session::participants_path(record.id), participants->serialize()));
  }
  SV_CHECK(session::save_record(record));
  written.commit();
  return record;
}

}  // namespace sorvalen::package
