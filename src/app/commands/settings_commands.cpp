#include "app/commands/settings_commands.h"

#include "base/texts.h"

namespace sorvalen::commands {

// The front-end takes its non-macOS branches on Linux.
Outcome is_macos(app::AppState&, const Args&) { return reply_json(json::Value(false)); }

Outcome set_ui_language(app::AppState& state, const Args& args) {
  auto language = args.string("language");
  if (!language) return reply_message(language.error());
  const bool english = *language == "en";
  const bool changed = UI_ENGLISH.exchange(english, std::memory_order_relaxed) != english;
  if (changed && state.refresh_tray_language) state.refresh_tray_language();
  return reply_null();
}

Outcome autostart_enabled(app::AppState&, const Args&) {
  return reply_message(unavailable("o início automático", "start at login"));
}

Outcome set_autostart(app::AppState&, const Args& args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return reply_message(enabled.error());
  return reply_message(unavailable("o início automático", "start at login"));
}

Outcome set_audio_device(app::AppState&, const Args& args) {
  auto kind = args.decode("kind", [](const json::Value& v) { return json::enum_index(v, "kind", {"input", "output"}); });
  if (!kind) return reply_message(kind.error());
  auto name = args.optional_string("name");
  if (!name) return reply_message(name.error());
  return reply_chain(unavailable("a configuração", "the configuration"));
}

Outcome recordings_usage(app::AppState&, const Args&) {
  return reply_message(unavailable("o uso das gravações", "recordings usage"));
}

Outcome prune_recordings(app::AppState&, const Args& args) {
  auto days = args.optional_u64("olderThanDays");
  if (!days) return reply_message(days.error());
  return reply_message(unavailable("a limpeza das gravações", "recordings pruning"));
}

}  // namespace sorvalen::commands
