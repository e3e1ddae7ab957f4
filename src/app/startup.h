// The pieces of start-up and of the second-launch hand-over that need no
// window: the legacy folder rename, the package argument, the pending package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"

namespace sorvalen::app {

// Renames home/.tambrell to home/.sorvalen when only the old folder exists.
// A failed rename is reported as "[sorvalen] falha ao migrar {} para {}: {}" and
// start-up goes on. The old folder is never copied, merged or deleted.
void migrate_legacy_folder(const std::filesystem::path& home);

// What the configuration says of the MCP server: `mcp.enabled` (false only for
// the boolean false) and `mcp.port` (an integer from 0 to 65535, else 47823).
struct McpSettings {
  bool enabled = true;
  std::uint16_t port = mcp::kDefaultPort;
};
McpSettings mcp_settings(const config::Config& config);

// True when the path's file-name extension is "sorv" in any ASCII letter case:
// the file name is the last component (trailing separators ignored; none when
// it is ".."), the extension the text after its last "." (none when the name
// has no dot, or its only dot is its first character).
bool has_package_extension(std::string_view path);

// The first argument after the program path that names a package, unchanged.
std::optional<std::string> package_argument(const std::vector<std::string>& args);

// True when one argument is exactly "--autostart".
bool started_at_login(const std::vector<std::string>& args);

// The arguments an update's restart starts the new image with, so that it
// comes back as the user left it rather than as it was launched: the program
// alone, and "--autostart" only when the main window is hidden. Nothing the
// launch was given comes back (a package already offered, a sign-in link
// already used, a start at login for a window the user has opened since).
std::vector<std::string> restart_arguments(const std::string& program, bool main_window_shown);

// Keeps the path for `take_pending_package` (bytes that are not UTF-8 become
// U+FFFD in the text the page gets; the package commands map that text back to
// the raw path) and sends `package:open-request` with it to every window.
void request_package_open(AppState& state, std::string_view path);

// A second launch handed over its arguments: its package argument (a relative
// path taken against that launch's working folder) is requested, and the main
// window is shown.
void on_second_instance(AppState& state, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace sorvalen::app
