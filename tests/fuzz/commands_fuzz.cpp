// The page's commands with any argument text, through the dispatcher, over a
// small library (tests/fuzz/fuzz_library.h): the argument reader and what
// each command body decodes from it (segment lists, folder ids, ages …).
// Byte 0 picks the command, the rest is the argument text.
//
// Only commands that stay inside the data folder are fuzzed: the ones that
// take a file path of the user's choosing (export, import, package preview)
// would write or read anywhere, and the recording, device, account and
// opener commands reach the sound server, the service or the desktop.
#include <cstdlib>
#include <memory>

#include "app/commands/dispatcher.h"
#include "app/state.h"
#include "base/events.h"
#include "base/json.h"
#include "fuzz_library.h"
#include "fuzz_support.h"
#include "mcp/status.h"
#include "platform/fake/fake_autostart.h"
#include "platform/fake/fake_opener.h"
#include "store/config.h"

using namespace sorvalen;

namespace {

constexpr std::string_view kCommands[] = {
    "list_sessions",        "get_session",           "update_title",
    "update_transcript",    "delete_session",        "get_private_notes",
    "update_private_notes", "get_corrections",       "update_corrections",
    "list_folders",         "create_folder",         "rename_folder",
    "delete_folder",        "add_session_to_folder", "remove_session_from_folder",
    "recordings_usage",     "prune_recordings",      "transcription_language",
    "set_transcription_language", "audio_url",      "mcp_status",
};

app::AppState& state() {
  static app::AppState s;
  static const bool filled = [] {
    s.config = std::make_shared<config::Config>();
    s.mcp_status = std::make_shared<mcp::McpStatusCell>(true, 47823);
    s.opener = std::make_shared<platform::fake::FakeOpener>();
    s.autostart = std::make_shared<platform::fake::FakeAutostart>();
    s.spawn = [](std::function<void()> task) { task(); };
    s.wake_sync = [] {};
    events::set_emitter([](std::string_view, const nlohmann::json&, events::Target) {});
    return true;
  }();
  (void)filled;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::scratch_home();
  if (size == 0) return 0;
  fuzz::reset_library();
  const std::string_view name = kCommands[data[0] % std::size(kCommands)];
  int answers = 0;
  const bool handled = commands::command_dispatcher(state(), name, fuzz::as_text(data + 1, size - 1),
                                                    [&](platform::CommandReply reply) {
                                                      ++answers;
                                                      // The bridge passes a value to the page as it
                                                      // is (an error text is escaped there): it must
                                                      // be one valid JSON text, or empty for none.
                                                      if (reply && !reply->empty() && !json::parse_strict(*reply))
                                                        std::abort();
                                                    });
  // Every command is known and answers exactly once.
  if (!handled || answers != 1) std::abort();
  return 0;
}
