// Message dialogs and the clipboard through GTK, on the event-loop thread.
#include <gtk/gtk.h>

#include "platform/linux/main_loop.h"
#include "platform/tray.h"

namespace sorvalen::platform {
namespace {

// Shows error dialogs and puts text on the clipboard by handing the GTK work to run_on_main. Each
// task captures copies of its strings, and copy_text reports success without word from the
// clipboard.
class GtkDesktop final : public Desktop {
 public:
  void show_message(std::string title, std::string text) override {
    run_on_main([title, text] {
      // The "%s" keeps percent signs in the text from being read as a format.
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                 GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
    });
  }

  Status copy_text(std::string text) override {
    run_on_main([text] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
      // Asks for the text to outlast this program, where a clipboard manager supports it.
      gtk_clipboard_store(clipboard);
    });
    return {};
  }
};

}  // namespace

std::unique_ptr<Desktop> make_system_desktop() { return std::make_unique<GtkDesktop>(); }

}  // namespace sorvalen::platform
