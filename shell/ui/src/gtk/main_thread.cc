/*
 * Moves closures onto the GLib default main context, each as a one-shot idle source.
 */
#include "main_thread.h"

#include <glib.h>

namespace korvel::ui::gtk {

void post_to_main_loop(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source triggers the destroy notify, which frees the box.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_main_loop_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace korvel::ui::gtk
