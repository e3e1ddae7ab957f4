// The deep-link scheme's handler through a desktop entry and GIO's MIME defaults.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>

#include "base/paths.h"
#include "platform/linux/desktop_entry.h"
#include "platform/url_scheme.h"

namespace sorvalen::platform {
namespace {

namespace fs = std::filesystem;
using desktop_entry::exec_argument;

}  // namespace

// For a scheme `abc` the last line reads `MimeType=x-scheme-handler/abc;`, and the launcher puts
// the opened URL in place of `%u`.
std::string url_handler_entry(std::string_view scheme, const std::string& executable) {
  return "[Desktop Entry]\nType=Application\nName=Sorvalen\nNoDisplay=true\nTerminal=false\nExec=" +
         exec_argument(executable) + " %u\nMimeType=x-scheme-handler/" + std::string(scheme) + ";\n";
}

// The entry is brought up to date before the default is looked at, so a changed executable path
// reaches it even when the default handler stays.
Status register_url_scheme_handler(const fs::path& applications_dir, std::string_view scheme,
                                   const std::string& executable) {
  const fs::path entry = applications_dir / std::string(kUrlHandlerEntry);
  const std::string text = url_handler_entry(scheme, executable);
  auto old = paths::read_file(entry);
  // A missing or unreadable entry counts as different; an equal one is not written again.
  if (!old || *old != text) SV_CHECK(paths::write_atomic(entry, text));

  const std::string mime = "x-scheme-handler/" + std::string(scheme);
  if (GAppInfo* current = g_app_info_get_default_for_type(mime.c_str(), FALSE)) {
    g_object_unref(current);
    return {};  // the user's (or an earlier run's) choice stays
  }
  // GIO loads the entry from disk, so it has to be written by now; null also comes back when the
  // program in Exec cannot be found.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return fail("desktop entry not readable: " + entry.string());
  GError* error = nullptr;
  const gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), mime.c_str(), &error);
  g_object_unref(info);
  if (!ok) {
    // Copied first, because clearing the error frees its message.
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("set the handler of " + mime + ": " + message);
  }
  return {};
}

Status register_url_scheme_handler(std::string_view scheme) {
  const fs::path data_home(g_get_user_data_dir());
  std::error_code ec;
  // The kernel's link gives the running program's absolute path, whatever the working directory or
  // argv[0].
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_error_code(ec).context("/proc/self/exe"));
  return register_url_scheme_handler(data_home / "applications", scheme, exe.string());
}

}  // namespace sorvalen::platform
