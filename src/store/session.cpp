#include "store/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <system_error>

#include "base/paths.h"
#include "base/parallel.h"
#include "base/texts.h"
#include "store/session_lock.h"

namespace sorvalen::session {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStateNames[] = {"idle", "recording", "processing", "done", "error"};

json::Ordered optional_text(const std::optional<std::string>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

Result<SessionRecord> record_from_text(std::string_view text) {
  return SessionRecord::from_value(SV_TRY(json::parse_strict(text)));
}

}  // namespace

std::string_view to_name(SessionState state) { return kStateNames[static_cast<std::size_t>(state)]; }

json::Value to_value(SessionState state) { return json::Value(std::string(to_name(state))); }

Result<SessionState> state_from_value(const json::Value& value) {
  auto index = SV_TRY(json::enum_index(value, "SessionState",
                                       {kStateNames[0], kStateNames[1], kStateNames[2], kStateNames[3],
                                        kStateNames[4]}));
  return static_cast<SessionState>(index);
}

Result<SessionState> state_from_name(std::string_view name) {
  return state_from_value(json::Value(std::string(name)));
}

json::Ordered session_record_fields_json(const SessionRecord& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.id;
  o["title"] = r.title;
  o["state"] = std::string(to_name(r.state));
  o["started_at"] = r.started_at;
  o["ended_at"] = r.ended_at ? json::Ordered(*r.ended_at) : json::Ordered(nullptr);
  o["duration_seconds"] = r.duration_seconds;
  o["has_summary"] = r.has_summary;
  o["summary_backend"] = optional_text(r.summary_backend);
  o["summary"] = optional_text(r.summary);
  o["error"] = optional_text(r.error);
  o["progress"] = r.progress;
  return o;
}

std::string SessionRecord::to_pretty_json() const { return json::pretty(session_record_fields_json(*this)); }

std::string SessionRecord::serialize() const { return json::compact(session_record_fields_json(*this)); }

json::Value SessionRecord::to_value() const { return json::to_generic(session_record_fields_json(*this)); }

Result<SessionRecord> SessionRecord::from_value(const json::Value& value) {
  auto f = SV_TRY(json::Fields::open(value, "SessionRecord",
                                     {"id", "title", "state", "started_at", "ended_at", "duration_seconds",
                                      "has_summary", "summary_backend", "summary", "error", "progress"}));
  SessionRecord r;
  r.id = SV_TRY(f.required("id", json::as_string));
  r.title = SV_TRY(f.required("title", json::as_string));
  r.state = SV_TRY(f.required("state", state_from_value));
  r.started_at = SV_TRY(f.required("started_at", json::as_f64));
  r.ended_at = SV_TRY(f.optional("ended_at", json::as_f64));
  r.duration_seconds = SV_TRY(f.defaulted("duration_seconds", json::as_f64, 0.0));
  r.has_summary = SV_TRY(f.defaulted("has_summary", json::as_bool, false));
  r.summary_backend = SV_TRY(f.optional("summary_backend", json::as_string));
  r.summary = SV_TRY(f.optional("summary", json::as_string));
  r.error = SV_TRY(f.optional("error", json::as_string));
  r.progress = SV_TRY(f.defaulted("progress", json::as_string, std::string()));
  return r;
}

Result<SessionRecord> SessionRecord::deserialize(std::string_view text) { return record_from_text(text); }

Error not_found_error(std::string_view id) {
  std::string text(texts::pick("Sessão '", "Session '"));
  text += id;
  text += texts::pick("' não encontrada.", "' not found.");
  return Error(std::move(text));
}

fs::path record_path(std::string_view id) { return paths::notes_dir() / (std::string(id) + ".json"); }

Result<SessionRecord> load_record(std::string_view id) {
  if (!paths::is_session_id(id)) return fail("sessão inexistente: '" + std::string(id) + "'");
  const std::string text = SV_TRY(paths::read_file(record_path(id)));
  SessionRecord record = SV_TRY(record_from_text(text));
  if (record.id != id)
    return fail("o id gravado '" + record.id + "' difere do arquivo '" + std::string(id) + "'");
  return record;
}

Status save_record(const SessionRecord& record) {
  if (!paths::is_session_id(record.id)) return fail("id de sessão inválido: '" + record.id + "'");
  if (!std::isfinite(record.started_at)) return fail("`started_at` não é um número finito");
  if (!std::isfinite(record.duration_seconds)) return fail("`duration_seconds` não é um número finito");
  return paths::write_atomic(record_path(record.id), record.to_pretty_json());
}

std::vector<SessionRecord> list_records() {
  std::vector<std::string> names;
  std::error_code ec;
  const fs::path dir = paths::notes_dir();
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  constexpr std::string_view kExt = ".json";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() > kExt.size() && name.ends_with(kExt) &&
        paths::is_session_id(std::string_view(name).substr(0, name.size() - kExt.size())))
      names.push_back(std::move(name));
  }
  // Greatest file name first: with session ids, newest first; "{id}.json"
  // without milliseconds sorts above the same second with them ("." > "-").
  std::sort(names.begin(), names.end(), std::greater<>());
  // The records are read in parallel, each from the one folder walked above.
  std::vector<std::optional<SessionRecord>> slots(names.size());
  tasks::parallel_for(names.size(), [&](std::size_t i) {
    const std::string_view id = std::string_view(names[i]).substr(0, names[i].size() - kExt.size());
    auto text = paths::read_file(dir / names[i]);
    if (!text) return;
    auto record = record_from_text(*text);
    if (record && record->id == id) slots[i] = std::move(*record);
  });
  std::vector<SessionRecord> out;
  out.reserve(names.size());
  for (auto& slot : slots)
    if (slot) out.push_back(std::move(*slot));
  return out;
}

Result<SessionRecord> update_title(std::string_view id, std::string_view title) {
  if (!paths::is_session_id(id)) return fail(not_found_error(id));
  store::SessionLock lock = store::lock_session(id);
  auto record = load_record(id);
  if (!record) return fail(not_found_error(id));
  record->title = std::string(title);
  SV_CHECK(save_record(*record));
  return std::move(*record);
}

std::vector<ChannelAudio> channel_wavs(std::string_view id) {
  std::vector<ChannelAudio> out;
  if (!paths::is_session_id(id)) return out;
  for (std::string_view channel : {"voce", "outros"}) {
    fs::path wav = paths::recordings_dir() / (std::string(id) + "_" + std::string(channel) + ".wav");
    struct stat st {};
    if (::stat(wav.c_str(), &st) == 0 && st.st_size > 1024) out.push_back({std::string(channel), wav});
  }
  return out;
}

}  // namespace sorvalen::session
