// A tray and desktop for tests: the registered menus, the menu on the icon,
// item texts and enabled flags, the tooltip, the dialogs shown and the
// clipboard; each step can be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace sorvalen::platform::fake {

class FakeTray final : public Tray {
 public:
  Result<TrayMenuId> create_menu(const TrayMenu& menu) override {
    std::lock_guard lock(m_mutex);
    if (m_fail_create) return fail(*m_fail_create);
    const TrayMenuId id = ++m_next;
    m_menus[id] = menu;
    return id;
  }
  Status set_menu(TrayMenuId menu) override {
    std::lock_guard lock(m_mutex);
    if (!m_menus.count(menu)) return fail("no such menu");
    m_current = menu;
    ++m_set_count;
    return {};
  }
  Status set_item_text(const TrayItemHandle& item, std::string text) override {
    std::lock_guard lock(m_mutex);
    TrayMenuItem* found = find(item);
    if (!found) return fail("no such item");
    found->text = std::move(text);
    return {};
  }
  Status set_item_enabled(const TrayItemHandle& item, bool enabled) override {
    std::lock_guard lock(m_mutex);
    TrayMenuItem* found = find(item);
    if (!found) return fail("no such item");
    found->enabled = enabled;
    return {};
  }
  Status set_tooltip(std::string text) override {
    std::lock_guard lock(m_mutex);
    m_tooltip = std::move(text);
    return {};
  }

  // Makes create_menu fail with `message` (nullopt: succeed again).
  void fail_create(std::optional<std::string> message) {
    std::lock_guard lock(m_mutex);
    m_fail_create = std::move(message);
  }
  // The menu on the icon (empty before the first set_menu).
  TrayMenu current() const {
    std::lock_guard lock(m_mutex);
    auto it = m_menus.find(m_current);
    return it == m_menus.end() ? TrayMenu{} : it->second;
  }
  // The item of that id in the menu on the icon (submenus included), if any.
  std::optional<TrayMenuItem> item(const std::string& id) const {
    TrayMenu menu = current();
    if (const TrayMenuItem* found = search(menu.items, id)) return *found;
    return std::nullopt;
  }
  // The ids of the menu on the icon, top level, with "-" for a separator and
  // ">" for the submenu.
  std::vector<std::string> shape() const {
    std::vector<std::string> out;
    for (const TrayMenuItem& i : current().items) {
      out.push_back(i.kind == TrayMenuItem::Kind::Separator ? "-" : i.kind == TrayMenuItem::Kind::Submenu ? ">" : i.id);
    }
    return out;
  }
  std::string tooltip() const {
    std::lock_guard lock(m_mutex);
    return m_tooltip;
  }
  int set_count() const {
    std::lock_guard lock(m_mutex);
    return m_set_count;
  }
  TrayMenuId current_id() const {
    std::lock_guard lock(m_mutex);
    return m_current;
  }

 private:
  static const TrayMenuItem* search(const std::vector<TrayMenuItem>& items, const std::string& id) {
    for (const TrayMenuItem& i : items) {
      if (i.kind == TrayMenuItem::Kind::Item && i.id == id) return &i;
      if (const TrayMenuItem* inner = search(i.children, id)) return inner;
    }
    return nullptr;
  }
  TrayMenuItem* find(const TrayItemHandle& handle) {
    auto it = m_menus.find(handle.menu);
    if (it == m_menus.end()) return nullptr;
    return const_cast<TrayMenuItem*>(search(it->second.items, handle.id));
  }

  mutable std::mutex m_mutex;
  std::map<TrayMenuId, TrayMenu> m_menus;
  TrayMenuId m_next = 0;
  TrayMenuId m_current = 0;
  int m_set_count = 0;
  std::string m_tooltip;
  std::optional<std::string> m_fail_create;
};

class FakeDesktop final : public Desktop {
 public:
  void show_message(std::string title, std::string text) override {
    std::lock_guard lock(m_mutex);
    m_messages.push_back(title + ": " + text);
  }
  Status copy_text(std::string text) override {
    std::lock_guard lock(m_mutex);
    if (m_clipboard_failure) return fail(*m_clipboard_failure);
    m_clipboard = std::move(text);
    return {};
  }
  void fail_clipboard(std::optional<std::string> message) {
    std::lock_guard lock(m_mutex);
    m_clipboard_failure = std::move(message);
  }
  // "title: text" of every dialog, in order.
  std::vector<std::string> messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }
  std::optional<std::string> clipboard() const {
    std::lock_guard lock(m_mutex);
    return m_clipboard;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_messages;
  std::optional<std::string> m_clipboard;
  std::optional<std::string> m_clipboard_failure;
};

}  // namespace sorvalen::platform::fake
