// Start at login: an entry that starts the application with "--autostart".
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace sorvalen::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  [[nodiscard]] virtual Result<bool> is_enabled() = 0;
  // Writes the entry (enabled) or removes it (disabled).
  [[nodiscard]] virtual Status set_enabled(bool enabled) = 0;
};

// The desktop's autostart entry ($XDG_CONFIG_HOME/autostart/sorvalen.desktop)
// starting `executable` with "--autostart".
std::unique_ptr<Autostart> make_xdg_autostart(std::filesystem::path autostart_dir, std::string executable);
// The same for this process's executable in the user's autostart folder.
std::unique_ptr<Autostart> make_system_autostart();

}  // namespace sorvalen::platform
