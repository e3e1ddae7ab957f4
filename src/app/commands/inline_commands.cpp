#include "app/commands/inline_commands.h"

#include <cstdlib>

#include "base/texts.h"
#include "store/session.h"

namespace sorvalen::commands {
namespace {

constexpr const char* kDefaultServiceUrl = "https://sorvalen.app";

Error browser_context(Error error) {
  return std::move(error).context(std::string(texts::pick("abrir o navegador", "open the browser")));
}

}  // namespace

std::string service_base_url() {
  const char* env = std::getenv("SORVALEN_SERVICE_URL");
  return env != nullptr && env[0] != '\0' ? std::string(env) : std::string(kDefaultServiceUrl);
}

Outcome update_title(app::AppState& state, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  auto title = args.string("title");
  if (!title) return reply_message(title.error());
  auto record = session::update_title(*id, *title);
  if (!record) return reply_message(record.error());
  if (state.wake_sync) state.wake_sync();
  return record->serialize();
}

Outcome delete_session(app::AppState&, const Args& args) {
  auto id = args.string("id");
  if (!id) return reply_message(id.error());
  return reply_message(unavailable("a exclusão de reuniões", "meeting deletion"));
}

Outcome update_corrections(app::AppState&, const Args& args) {
  auto corrections = args.decode("corrections", json::as_any);
  if (!corrections) return reply_message(corrections.error());
  return reply_message(unavailable("o dicionário de correções", "the corrections dictionary"));
}

Outcome add_session_to_folder(app::AppState&, const Args& args) {
  auto folder_id = args.string("folderId");
  if (!folder_id) return reply_message(folder_id.error());
  auto session_id = args.string("sessionId");
  if (!session_id) return reply_message(session_id.error());
  return reply_message(unavailable("as pastas", "folders"));
}

Outcome preview_meeting_package(app::AppState&, const Args& args) {
  auto path = args.string("path");
  if (!path) return reply_message(path.error());
  return reply_message(unavailable("os pacotes de reunião", "meeting packages"));
}

Outcome take_pending_package(app::AppState& state, const Args&) {
  auto path = state.pending_package.take();
  return reply_json(path ? json::Value(*path) : json::Value(nullptr));
}

Outcome audio_output_device(app::AppState&, const Args&) {
  return reply_message(unavailable("a configuração", "the configuration"));
}

Outcome transcription_language(app::AppState&, const Args&) {
  return reply_message(unavailable("a configuração", "the configuration"));
}

Outcome set_transcription_language(app::AppState&, const Args& args) {
  auto language = args.decode("language", [](const json::Value& v) {
    return json::enum_index(v, "TranscriptionLanguage", {"auto", "pt", "en"});
  });
  if (!language) return reply_message(language.error());
  return reply_chain(unavailable("a configuração", "the configuration"));
}

Outcome mcp_status(app::AppState& state, const Args&) {
  return reply_json(state.mcp_status->snapshot().to_value());
}

Outcome get_account(app::AppState&, const Args&) {
  return reply_message(unavailable("a conta", "the account"));
}

Outcome open_site(app::AppState& state, const Args& args) {
  auto path = args.string("path");
  if (!path) return reply_message(path.error());
  if (path->empty() || (*path)[0] != '/' || path->rfind("//", 0) == 0) {
    return tl::unexpected<std::string>(std::string(texts::pick("caminho inválido: ", "invalid path: ")) + *path);
  }
  if (!state.opener) return reply_chain(browser_context(Error("no opener")));
  auto opened = state.opener->open_uri(service_base_url() + *path);
  if (!opened) return reply_chain(browser_context(opened.error()));
  return reply_null();
}

}  // namespace sorvalen::commands
