// The system opener: the desktop's default application for an address's scheme,
// started through GIO with an argument vector (never a command line or a shell).
#include <gio/gio.h>

#include <string>

#include "platform/opener.h"

namespace sorvalen::platform {
namespace {

bool allowed_scheme(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:", "file:"}) {
    if (uri.size() > scheme.size() && g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) {
      return true;
    }
  }
  return false;
}

class GioOpener final : public Opener {
 public:
  Status open_uri(std::string_view uri) override {
    const std::string text(uri);
    if (!allowed_scheme(text)) return fail("unsupported address: " + text);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
      std::string message = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return fail(std::move(message));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Opener> make_system_opener() { return std::make_unique<GioOpener>(); }

}  // namespace sorvalen::platform
