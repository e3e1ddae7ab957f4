// Running work on the GLib main loop's thread, where GTK widgets live.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>

namespace sorvalen::platform {

// Runs `fn` on the thread of the default main context: at once when called
// there, else from that loop as soon as it gets to it.
inline void run_on_main(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      job);
}

}  // namespace sorvalen::platform
