// The tray icon on Linux: an application indicator (StatusNotifierItem) with a
// GTK menu. It has no tooltip, so the indicator's title stands in for it.
// Widget changes run on the event-loop thread; the menus' descriptions are
// kept under a lock so that any thread may register and change them.
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/diag.h"
#include "platform/linux/main_loop.h"
#include "platform/tray.h"

namespace sorvalen::platform {
namespace {

// The app's icon as a PNG in the runtime folder (the indicator takes a file
// or a theme icon name); the theme's microphone icon when that fails.
std::string icon_path(const WindowIcon& icon) {
  constexpr const char* kThemeIcon = "audio-input-microphone";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0' || !icon.complete()) return kThemeIcon;
  const std::string path = std::string(runtime) + "/sorvalen-tray.png";
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB,
                                               TRUE, 8, icon.side, icon.side, icon.side * 4, nullptr, nullptr);
  const gboolean saved = pixbuf != nullptr && gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  if (pixbuf != nullptr) g_object_unref(pixbuf);
  return saved ? path : kThemeIcon;
}

class IndicatorTray final : public Tray {
 public:
  // Event-loop thread.
  IndicatorTray(const WindowIcon& icon, std::function<void(std::string_view)> on_item)
      : m_on_item(std::move(on_item)), m_icon_path(icon_path(icon)) {
    if (come_up()) return;
    // No session bus yet: the icon comes up as soon as there is one.
    m_retry = g_timeout_add_seconds(
        1,
        [](gpointer self) -> gboolean {
          auto* tray = static_cast<IndicatorTray*>(self);
          if (!tray->come_up()) return G_SOURCE_CONTINUE;
          tray->m_retry = 0;
          return G_SOURCE_REMOVE;
        },
        this);
  }
  ~IndicatorTray() override {
    if (m_retry != 0) g_source_remove(m_retry);
    if (m_bus != nullptr) g_object_unref(m_bus);
  }
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  Result<TrayMenuId> create_menu(const TrayMenu& menu) override {
    std::lock_guard lock(m_mutex);
    const TrayMenuId id = ++m_next;
    m_menus[id] = menu;
    // Keep only the menu on the icon and the newest ones.
    while (m_menus.size() > 4 && m_menus.begin()->first != m_current) m_menus.erase(m_menus.begin());
    return id;
  }

  Status set_menu(TrayMenuId id) override {
    TrayMenu menu;
    {
      std::lock_guard lock(m_mutex);
      auto it = m_menus.find(id);
      if (it == m_menus.end()) return fail("no such tray menu");
      menu = it->second;
      m_current = id;
    }
    run_on_main([this, id, menu] { show(id, menu); });
    return {};
  }

  Status set_item_text(const TrayItemHandle& item, std::string text) override {
    return change(item, [text](TrayMenuItem& i) { i.text = text; },
                  [text](GtkWidget* w) { gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str()); });
  }

  Status set_item_enabled(const TrayItemHandle& item, bool enabled) override {
    return change(item, [enabled](TrayMenuItem& i) { i.enabled = enabled; },
                  [enabled](GtkWidget* w) { gtk_widget_set_sensitive(w, enabled); });
  }

  Status set_tooltip(std::string text) override {
    run_on_main([this, text] {
      m_title = text;
      if (m_indicator != nullptr) app_indicator_set_title(m_indicator, text.c_str());
    });
    return {};
  }

 private:
  // Event-loop thread. Makes the indicator once the session bus is connected.
  // The indicator asks for the bus itself, asynchronously, and makes its
  // proxies with what it got: were the bus's shared connection still being
  // set up by another thread (the web engine's, the desktop's settings), it
  // could get none and never register. Connected here first, the shared
  // connection is whole before the indicator asks for it (and kept for the
  // indicator's life).
  bool come_up() {
    GError* error = nullptr;
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (m_bus == nullptr) {
      if (!m_bus_error_logged && error != nullptr) {
        diag::log("tray", std::string("barramento de sessão: ") + error->message + "; o ícone aparece quando houver um");
        m_bus_error_logged = true;
      }
      if (error != nullptr) g_error_free(error);
      return false;
    }
    m_indicator = app_indicator_new("sorvalen", m_icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(m_indicator, m_title.c_str());
    if (m_pending_menu) {
      auto [id, menu] = std::move(*m_pending_menu);
      m_pending_menu.reset();
      show(id, menu);
    }
    return true;
  }

  // Event-loop thread: the menu on the icon (kept for it until it comes up).
  void show(TrayMenuId id, const TrayMenu& menu) {
    if (m_indicator == nullptr) {
      m_pending_menu.emplace(id, menu);
      return;
    }
    m_widgets.clear();
    m_shown = id;
    GtkWidget* widget = build(menu.items);
    gtk_widget_show_all(widget);
    app_indicator_set_menu(m_indicator, GTK_MENU(widget));
  }

  static TrayMenuItem* search(std::vector<TrayMenuItem>& items, const std::string& id) {
    for (TrayMenuItem& i : items) {
      if (i.kind == TrayMenuItem::Kind::Item && i.id == id) return &i;
      if (TrayMenuItem* inner = search(i.children, id)) return inner;
    }
    return nullptr;
  }

  Status change(const TrayItemHandle& item, const std::function<void(TrayMenuItem&)>& on_spec,
                std::function<void(GtkWidget*)> on_widget) {
    {
      std::lock_guard lock(m_mutex);
      auto it = m_menus.find(item.menu);
      if (it == m_menus.end()) return fail("no such tray menu");
      TrayMenuItem* found = search(it->second.items, item.id);
      if (found == nullptr) return fail("no such tray item: " + item.id);
      on_spec(*found);
    }
    run_on_main([this, item, on_widget = std::move(on_widget)] {
      if (m_shown != item.menu) return;
      if (auto w = m_widgets.find(item.id); w != m_widgets.end()) on_widget(w->second);
    });
    return {};
  }

  // Event-loop thread.
  GtkWidget* build(const std::vector<TrayMenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuItem& i : items) {
      GtkWidget* w = nullptr;
      if (i.kind == TrayMenuItem::Kind::Separator) {
        w = gtk_separator_menu_item_new();
      } else {
        w = gtk_menu_item_new_with_label(i.text.c_str());
        gtk_widget_set_sensitive(w, i.enabled);
        if (i.kind == TrayMenuItem::Kind::Submenu) {
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(i.children));
        } else if (!i.id.empty()) {
          m_widgets[i.id] = w;
          auto* id = g_strdup(i.id.c_str());
          g_object_set_data_full(G_OBJECT(w), "sorvalen-id", id, g_free);
          g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                             auto* tray = static_cast<IndicatorTray*>(self);
                             const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "sorvalen-id"));
                             if (item_id != nullptr && tray->m_on_item) tray->m_on_item(item_id);
                           }),
                           this);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    return menu;
  }

  std::function<void(std::string_view)> m_on_item;
  const std::string m_icon_path;
  // Event-loop thread only.
  AppIndicator* m_indicator = nullptr;  // none until the session bus is there
  GDBusConnection* m_bus = nullptr;
  guint m_retry = 0;
  bool m_bus_error_logged = false;
  std::string m_title = "Sorvalen";
  std::optional<std::pair<TrayMenuId, TrayMenu>> m_pending_menu;
  std::mutex m_mutex;
  std::map<TrayMenuId, TrayMenu> m_menus;
  TrayMenuId m_next = 0;
  TrayMenuId m_current = 0;
  // Event-loop thread only.
  TrayMenuId m_shown = 0;
  std::map<std::string, GtkWidget*> m_widgets;
};

}  // namespace

Result<std::unique_ptr<Tray>> make_system_tray(const WindowIcon& icon,
                                               std::function<void(std::string_view id)> on_item) {
  return std::unique_ptr<Tray>(new IndicatorTray(icon, std::move(on_item)));
}

}  // namespace sorvalen::platform
