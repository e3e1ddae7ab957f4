// The app as the desktop's handler of its deep-link scheme: a browser that
// follows "sorvalen://auth?..." starts "sorvalen sorvalen://auth?...", whose
// arguments reach the running instance as a second launch.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sorvalen::platform {

// The desktop entry's file name in the applications folder.
inline constexpr std::string_view kUrlHandlerEntry = "sorvalen-url-handler.desktop";

// The entry's text: MimeType=x-scheme-handler/{scheme}; and
// Exec={executable, quoted} %u.
std::string url_handler_entry(std::string_view scheme, const std::string& executable);

// Keeps the entry in `applications_dir` (rewritten when its text differs),
// then makes it the scheme's default handler when the desktop has none.
// Linux: $XDG_DATA_HOME/applications and the desktop's MIME defaults
// (mimeapps.list, through GIO). Blocking file work; call once at start.
[[nodiscard]] Status register_url_scheme_handler(const std::filesystem::path& applications_dir,
                                                 std::string_view scheme, const std::string& executable);
// The same for this process's executable in the user's applications folder.
[[nodiscard]] Status register_url_scheme_handler(std::string_view scheme);

}  // namespace sorvalen::platform
