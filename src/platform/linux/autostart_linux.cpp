// Start at login through an XDG autostart desktop entry.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/paths.h"
#include "platform/linux/desktop_entry.h"
#include "platform/autostart.h"

namespace sorvalen::platform {
namespace {

namespace fs = std::filesystem;
using desktop_entry::exec_argument;

// Turns start at login on and off by writing or deleting one desktop entry in an autostart folder.
// The file's existence is the whole state: is_enabled looks for it, set_enabled writes or removes
// it, and nothing is cached in between. make_system_autostart finds the folder and the program's
// path and hands both to make_xdg_autostart.
constexpr const char* kEntryName = "sorvalen.desktop";

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(fs::path dir, std::string executable) : m_dir(std::move(dir)), m_executable(std::move(executable)) {}

  Result<bool> is_enabled() override {
    std::error_code ec;
    const bool exists = fs::exists(m_dir / kEntryName, ec);
    if (ec) return fail(Error::from_error_code(ec));
    return exists;
  }

  Status set_enabled(bool enabled) override {
    const fs::path entry = m_dir / kEntryName;
    if (!enabled) {
      std::error_code ec;
      // Removing an entry that does not exist sets no error, so disabling twice succeeds.
      fs::remove(entry, ec);
      if (ec) return fail(Error::from_error_code(ec));
      return {};
    }
    const std::string text = "[Desktop Entry]\nType=Application\nName=Sorvalen\nExec=" + exec_argument(m_executable) +
                             " --autostart\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return paths::write_atomic(entry, text);
  }

 private:
  fs::path m_dir;
  std::string m_executable;
};

}  // namespace

std::unique_ptr<Autostart> make_xdg_autostart(fs::path autostart_dir, std::string executable) {
  return std::make_unique<XdgAutostart>(std::move(autostart_dir), std::move(executable));
}

std::unique_ptr<Autostart> make_system_autostart() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is passed over: "conf" leads to .config under the home
  // folder, "/tmp/c" to /tmp/c.
  const fs::path base = config != nullptr && config[0] == '/' ? fs::path(config) : paths::home_dir() / ".config";
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the entry names the bare command, which is then looked up in
  // PATH.
  return make_xdg_autostart(base / "autostart", ec ? std::string("sorvalen") : exe.string());
}

}  // namespace sorvalen::platform
