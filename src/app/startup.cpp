/*
 * Turns a launch's arguments and the configuration into start-up decisions and passes a named
 * meeting package on to the page. A first launch and a second launch's hand-over share one path:
 * package_argument picks a candidate by its name, and request_package_open stores it in the shared
 * state and announces it. The checks look at text alone, so whether the package exists is not
 * tested here.
 */
#include "app/startup.h"

#include <sys/stat.h>

#include <unicode/ustring.h>

#include <cerrno>
#include <cstring>

#include "app/callbacks.h"
#include "base/diag.h"
#include "base/events.h"

namespace sorvalen::app {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing
// and blocks the rename in migrate_legacy_folder.
bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Measuring pass: with no buffer ICU reports the needed length together with
  // U_BUFFER_OVERFLOW_ERROR, which is expected here. Another failure returns the bytes unchanged.
  u_strFromUTF8WithSub(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr,
                       &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(bytes);
  std::u16string utf16(static_cast<size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), length, nullptr, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return std::string(bytes);
  // One UTF-16 unit needs at most 3 UTF-8 bytes. The letter "a" followed by the byte FF gives 2
  // units and a 7-byte buffer, cut to the 4 bytes really written.
  std::string out(static_cast<size_t>(length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, utf16.data(), length, &status);
  if (U_FAILURE(status)) return std::string(bytes);
  out.resize(static_cast<size_t>(out_length));
  return out;
}

}  // namespace

void migrate_legacy_folder(const fs::path& home) {
  const fs::path old_path = home / ".tambrell";
  const fs::path new_path = home / ".sorvalen";
  if (exists_no_follow(new_path) || !exists_no_follow(old_path)) return;
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
    diag::log("sorvalen", "falha ao migrar " + old_path.string() + " para " + new_path.string() + ": " +
                              std::strerror(errno));
  }
}

McpSettings mcp_settings(const config::Config& config) {
  const auto enabled = config.get("mcp", "enabled");
  const auto port = config.get("mcp", "port");
  return McpSettings{mcp::enabled_from_config(enabled ? &*enabled : nullptr),
                     mcp::port_from_config(port ? &*port : nullptr)};
}

bool has_package_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For "/tmp/Call.SORV/" the name is "Call.SORV" and the extension matches; "/" alone keeps its
  // slash above, leaves an empty name here and is refused.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "sorv"[i]) return false;
  }
  return true;
}

std::optional<std::string> package_argument(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    // A deep link is never a file, whatever its address ends with.
    if (is_deep_link_argument(args[i])) continue;
    if (has_package_extension(args[i])) return args[i];
  }
  return std::nullopt;
}

bool started_at_login(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--autostart") return true;
  }
  return false;
}

std::vector<std::string> restart_arguments(const std::string& program, bool main_window_shown) {
  std::vector<std::string> args{program};
  if (!main_window_shown) args.emplace_back("--autostart");
  return args;
}

void request_package_open(AppState& state, std::string_view path) {
  std::string text = to_valid_utf8(path);
  // Stored before the event goes out, so a page that answers by taking the pending path finds it.
  state.pending_package.store(text, std::string(path));
  events::emit("package:open-request", text);
}

void on_second_instance(AppState& state, const std::vector<std::string>& args, const std::string& cwd) {
  if (auto package = package_argument(args)) {
    fs::path path(*package);
    // A relative path names a file in the second launch's working folder, not ours.
    if (path.is_relative() && !cwd.empty()) path = fs::path(cwd) / path;
    // With the working folder "/home/u", "b.sorv" is requested as "/home/u/b.sorv"; with an empty
    // folder it stays relative.
    request_package_open(state, path.string());
  }
  if (state.show_main_window) state.show_main_window();
  route_deep_link_arguments(state, args);
}

}  // namespace sorvalen::app
