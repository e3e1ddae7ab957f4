#include "app/commands/settings_commands.h"

#include "base/tasks.h"
#include "base/texts.h"
#include "store/recordings.h"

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

Outcome autostart_enabled(app::AppState& state, const Args&) {
  if (!state.autostart) return reply_message(unavailable("o início automático", "start at login"));
  auto enabled = state.autostart->is_enabled();
  if (!enabled) return reply_chain(enabled.error());
  return reply_json(json::Value(*enabled));
}

Outcome set_autostart(app::AppState& state, const Args& args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return reply_message(enabled.error());
  if (!state.autostart) return reply_message(unavailable("o início automático", "start at login"));
  if (auto done = state.autostart->set_enabled(*enabled); !done) return reply_chain(done.error());
  return reply_null();
}

Outcome set_audio_device(app::AppState& state, const Args& args) {
  auto kind = args.decode("kind", [](const json::Value& v) { return json::enum_index(v, "kind", {"input", "output"}); });
  if (!kind) return reply_message(kind.error());
  auto name = args.optional_string("name");
  if (!name) return reply_message(name.error());
  const char* key = *kind == 0 ? "input_device" : "output_device";
  const json::Value patch = {{"audio", {{key, *name ? json::Value(**name) : json::Value(nullptr)}}}};
  if (auto saved = state.config->persist_overlay(patch); !saved) return reply_chain(saved.error());
  // Playback follows the new output at once.
  if (*kind == 1 && state.playback_route) state.playback_route->set_output(*name);
  return reply_null();
}

namespace {

json::Ordered usage_json(const session::RecordingsUsage& usage) {
  json::Ordered o = json::Ordered::object();
  o["files"] = usage.files;
  o["bytes"] = usage.bytes;
  return o;
}

}  // namespace

// The walks run on the pool for blocking work; the command's task waits for them.
Outcome recordings_usage(app::AppState&, const Args&) {
  return reply_json(usage_json(tasks::blocking().submit([] { return session::recordings_usage(); }).get()));
}

Outcome prune_recordings(app::AppState&, const Args& args) {
  auto days = args.optional_u64("olderThanDays");
  if (!days) return reply_message(days.error());
  std::optional<std::chrono::seconds> older_than;
  if (*days) {
    constexpr std::uint64_t kMaxDays = 1'000'000'000;  // beyond any file's age; keeps the product in range
    older_than = std::chrono::seconds(static_cast<std::int64_t>(std::min(**days, kMaxDays)) * 86400);
  }
  // The running recording and the sessions waiting for transcription are
  // protected by the store too (their records are `recording` or `processing`).
  auto removed = tasks::blocking().submit([older_than] { return session::prune_recordings(older_than, {}); });
  return reply_json(usage_json(removed.get()));
}

}  // namespace sorvalen::commands
