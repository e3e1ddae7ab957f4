/*
 * Routes a page call by name to its table entry and delivers the outcome through the reply
 * callback. A call is looked up, its arguments are parsed, and an entry with a first step runs
 * that step on the calling thread. What remains becomes one `Work`, run at once or handed to the
 * spawn function of the entry's lane. Both steps pass through `guarded`, so an exception in them
 * still ends in an answer.
 */
#include "app/commands/dispatcher.h"

#include <exception>

#include "app/commands/audio_commands.h"
#include "app/commands/command.h"
#include "app/commands/inline_commands.h"
#include "app/commands/library_commands.h"
#include "app/commands/recording_commands.h"
#include "app/commands/settings_commands.h"
#include "app/commands/summary_commands.h"
#include "base/diag.h"
#include "base/texts.h"

namespace sorvalen::commands {
namespace {

// Where an async body runs: the recording controls never wait behind long
// work, and long work waits only behind its own kind.
enum class Lane { Ordinary, Control, Long };

// An entry carries either `body` or `start`; when `start` is set, `body` is never called and may
// be null, as for retranscribe_session. The lane matters only to Async entries, since the others
// run on the calling thread.
struct Entry {
  std::string_view name;
  Kind kind;
  Body body;
  Lane lane = Lane::Ordinary;
  Start start = nullptr;  // an async command's first step, in place of `body`
};

const std::vector<Entry>& entries() {
  // Built once, on first use, and never changed afterwards, so pointers to its entries stay valid.
  // The names view string literals. A new command needs its row here to be reachable, and the row
  // order is also the order `command_table` reports.
  static const std::vector<Entry> table = {
      {"status", Kind::Async, recording_status, Lane::Control},
      {"start_recording", Kind::Async, start_recording, Lane::Control},
      {"stop_recording", Kind::Async, stop_recording, Lane::Control},
      {"cancel_recording", Kind::Async, cancel_recording, Lane::Control},
      {"keep_recording", Kind::Async, keep_recording, Lane::Control},
      {"list_sessions", Kind::Sync, list_sessions},
      {"get_session", Kind::Sync, get_session},
      {"update_title", Kind::Inline, update_title},
      {"update_transcript", Kind::Sync, update_transcript},
      {"delete_session", Kind::Inline, delete_session},
      {"get_private_notes", Kind::Sync, get_private_notes},
      {"update_private_notes", Kind::Sync, update_private_notes},
      {"retranscribe_session", Kind::Async, nullptr, Lane::Long, retranscribe_session},
      {"summarize_session", Kind::Async, summarize_session, Lane::Long},
      {"get_corrections", Kind::Sync, get_corrections},
      {"update_corrections", Kind::Inline, update_corrections},
      {"list_folders", Kind::Sync, list_folders},
      {"create_folder", Kind::Sync, create_folder},
      {"rename_folder", Kind::Sync, rename_folder},
      {"delete_folder", Kind::Sync, delete_folder},
      {"add_session_to_folder", Kind::Inline, add_session_to_folder},
      {"remove_session_from_folder", Kind::Sync, remove_session_from_folder},
      {"export_meeting", Kind::Sync, export_meeting},
      {"import_meeting", Kind::Sync, import_meeting},
      {"preview_meeting_package", Kind::Inline, preview_meeting_package},
      {"take_pending_package", Kind::Inline, take_pending_package},
      {"decline_meeting_package", Kind::Inline, decline_meeting_package},
      {"set_unsaved_work", Kind::Inline, set_unsaved_work},
      {"audio_devices", Kind::Async, audio_devices},
      {"audio_output_device", Kind::Inline, audio_output_device},
      {"set_audio_device", Kind::Sync, set_audio_device},
      {"audio_url", Kind::Sync, audio_url},
      {"audio_peaks", Kind::Async, audio_peaks},
      {"recordings_usage", Kind::Async, recordings_usage},
      {"prune_recordings", Kind::Async, prune_recordings},
      {"transcription_language", Kind::Inline, transcription_language},
      {"set_transcription_language", Kind::Inline, set_transcription_language},
      {"set_ui_language", Kind::Sync, set_ui_language},
      {"autostart_enabled", Kind::Sync, autostart_enabled},
      {"set_autostart", Kind::Sync, set_autostart},
      {"mcp_status", Kind::Inline, mcp_status},
      {"is_macos", Kind::Sync, is_macos},
      {"get_account", Kind::Inline, get_account},
      {"sign_in", Kind::Inline, sign_in},
      {"open_site", Kind::Inline, open_site},
      {"sign_out", Kind::Async, sign_out},
      {"account_details", Kind::Async, account_details},
  };
  return table;
}

// Runs one step of a command; an exception becomes its failure text.
template <class Step>
auto guarded(const Step& step, std::string_view name) -> decltype(step()) {
  // The step must return an expected with a string error, because both catch branches build one.
  // Without them an exception would skip the reply and the page's call would stay unanswered.
  try {
    return step();
  } catch (const std::exception& e) {
    diag::log("commands", std::string(name) + ": " + e.what());
    return tl::unexpected<std::string>(e.what());
  } catch (...) {
    diag::log("commands", std::string(name) + ": unknown failure");
    return tl::unexpected<std::string>("unknown failure");
  }
}

}  // namespace

Error unavailable(std::string_view what_pt, std::string_view what_en, Number number) {
  const bool plural = number == Number::Plural;
  // The verb follows `number` in both languages: "recording is not available" but "transcription
  // and summaries are not available". Both texts are built before one is picked.
  const std::string pt = std::string(what_pt) + (plural ? " ainda não estão disponíveis" : " ainda não está disponível") +
                         " nesta versão do Sorvalen";
  const std::string en = std::string(what_en) + (plural ? " are" : " is") + " not available in this build of Sorvalen yet";
  return Error(std::string(texts::pick(pt, en)));
}

const std::vector<CommandInfo>& command_table() {
  // A copy of the table without bodies and lanes, made on the first call; the names still view the
  // same literals.
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const Entry& e : entries()) out.push_back({e.name, e.kind});
    return out;
  }();
  return infos;
}

bool command_dispatcher(app::AppState& state, std::string_view name, std::string_view args_json,
                        std::function<void(platform::CommandReply)> reply) {
  const Entry* entry = nullptr;
  for (const Entry& e : entries()) {
    if (e.name == name) {
      entry = &e;
      break;
    }
  }
  // Must come before anything touches `reply`, because the caller gives the answer for an unknown
  // name.
  if (entry == nullptr) return false;
  // Malformed text does not stop the call here; it surfaces as a failure once the body reads an
  // argument.
  Args args = Args::parse(name, args_json);
  // A lane whose own spawn function is unset falls back to `state.spawn`. If that is unset too,
  // the work runs on the calling thread below.
  const std::function<void(std::function<void()>)>& spawn =
      entry->lane == Lane::Control && state.spawn_control ? state.spawn_control
      : entry->lane == Lane::Long && state.spawn_long     ? state.spawn_long
                                                          : state.spawn;
  Work work;
  if (entry->start) {
    // Runs before this function returns, so whatever the step takes hold of is already held when
    // the next call is read.
    auto started = guarded([&] { return entry->start(state, args); }, name);
    if (!started) {
      reply(tl::unexpected(std::move(started).error()));
      // A refusal is still a handled call: it has been answered, so the result is true and no task
      // is started.
      return true;
    }
    work = std::move(*started);
  } else {
    // The arguments move into the closure because a task may run after this function has returned.
    // `state` is captured by reference and has to outlive every task.
    work = [&state, body = entry->body, args = std::move(args)] { return body(state, args); };
  }
  // Sync and Inline entries, and Async ones with nothing to spawn them, are answered before this
  // function returns.
  if (entry->kind != Kind::Async || !spawn) {
    reply(guarded(work, name));
    return true;
  }
  // `name` only views the caller's text, so the task takes its own copy for the log. `reply` moves
  // in as well, leaving the task as the only one to answer.
  spawn([work = std::move(work), name = std::string(name), reply = std::move(reply)] { reply(guarded(work, name)); });
  return true;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace sorvalen::commands
