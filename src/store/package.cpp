#include "store/package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/clock.h"
#include "base/paths.h"
#include "base/texts.h"
#include "store/transcript.h"

namespace sorvalen::package {
namespace {

namespace fs = std::filesystem;

Error text(std::string_view pt, std::string_view en) { return Error(std::string(texts::pick(pt, en))); }

// The file's text, or the JSON it holds; the fallback when it cannot be read or parsed.
std::string read_text_or_empty(const fs::path& path) { return paths::read_file(path).value_or(std::string()); }

json::Value read_json_or(const fs::path& path, json::Value fallback) {
  auto text = paths::read_file(path);
  if (!text) return fallback;
  auto value = json::parse_strict(*text);
  if (!value) return fallback;
  return std::move(*value);
}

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
  // Reading stops just past the cap, so a huge or endless file is refused without being loaded whole.
  std::string bytes = SV_TRY(paths::read_file(path, kMaxPackageBytes));
  if (bytes.size() > kMaxPackageBytes)
    return fail(text("Arquivo .sorv grande demais (mais de 64 MiB).", "The .sorv file is too large (over 64 MiB)."));

  auto parsed = json::parse_strict(bytes);
  if (!parsed) {
    if (parsed.error().message() == "recursion limit exceeded")
      return fail(text("Arquivo .sorv aninhado demais.", "The .sorv file is nested too deeply."));
    return fail(text("Arquivo .sorv inválido.", "Invalid .sorv file."));
  }
  json::Value value = std::move(*parsed);

  const auto magic = value.is_object() ? value.find("magic") : value.end();
  if (!value.is_object() || value.empty() || magic == value.end() || !magic->is_string() ||
      magic->get_ref<const std::string&>() != kMagic)
    return fail(text("Isso não é um pacote Sorvalen.", "This is not a Sorvalen package."));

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

}  // namespace sorvalen::package
