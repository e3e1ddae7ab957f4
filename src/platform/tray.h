// The tray icon with its menu, and the two desktop services its actions use
// (a message dialog and the clipboard).
//
// A menu is described as data (`TrayMenu`) and registered with the icon
// (`create_menu`), which gives it a number; `set_menu` puts a registered menu
// on the icon. Items are addressed by (menu number, item id), so a change to
// an item of a menu that is no longer shown does nothing visible.
//
// Threads: every method may be called from any thread; the Linux
// implementation carries widget changes out on the event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/icon.h"

namespace sorvalen::platform {

struct TrayMenuItem {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;    // what the menu handler receives; empty for items without one
  std::string text;
  bool enabled = true;
  std::vector<TrayMenuItem> children;  // Submenu only
};

struct TrayMenu {
  std::vector<TrayMenuItem> items;
};

using TrayMenuId = std::uint64_t;

// One item of one registered menu.
struct TrayItemHandle {
  TrayMenuId menu = 0;
  std::string id;
};

class Tray {
 public:
  virtual ~Tray() = default;
  [[nodiscard]] virtual Result<TrayMenuId> create_menu(const TrayMenu& menu) = 0;
  [[nodiscard]] virtual Status set_menu(TrayMenuId menu) = 0;
  [[nodiscard]] virtual Status set_item_text(const TrayItemHandle& item, std::string text) = 0;
  [[nodiscard]] virtual Status set_item_enabled(const TrayItemHandle& item, bool enabled) = 0;
  // The icon's tooltip (on Linux the indicator's title).
  [[nodiscard]] virtual Status set_tooltip(std::string text) = 0;
};

// Message dialogs and the clipboard.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Shows an error dialog with one OK button and returns at once.
  virtual void show_message(std::string title, std::string text) = 0;
  // Puts plain text on the system clipboard.
  [[nodiscard]] virtual Status copy_text(std::string text) = 0;
};

// The tray icon of this platform showing `icon` (the desktop theme's
// microphone when it is empty or cannot be shown), no menu yet, its items'
// activations delivered to `on_item` on the event-loop thread. Call on the
// event-loop thread. With no tray host on the desktop the icon is created
// anyway and stays invisible; with no session bus yet, it comes up once there
// is one (the menu and title set meanwhile with it).
[[nodiscard]] Result<std::unique_ptr<Tray>> make_system_tray(const WindowIcon& icon,
                                                             std::function<void(std::string_view id)> on_item);
// This platform's dialogs and clipboard.
std::unique_ptr<Desktop> make_system_desktop();

}  // namespace sorvalen::platform
