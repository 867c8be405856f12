/*
 * Registers one GLib main-loop source per signal, with a single shared copy of the callback behind
 * them.
 */
#include "quit_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <memory>

namespace korvel {

void install_quit_signal_handlers(std::function<void(int signal_number)> quit) {
  struct Watch {
    int signal_number;
    std::shared_ptr<std::function<void(int)>> quit;
  };
  auto shared_quit = std::make_shared<std::function<void(int)>>(std::move(quit));
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    // Owned by the main loop for the life of the process.
    auto* watch = new Watch{signal_number, shared_quit};
    // The C callback cannot capture, so the signal number and callback travel through `watch`.
    g_unix_signal_add(
        signal_number,
        +[](gpointer data) -> gboolean {
          auto* watch = static_cast<Watch*>(data);
          (*watch->quit)(watch->signal_number);
          // Keeps the source installed, so a repeated signal calls `quit` again.
          return G_SOURCE_CONTINUE;
        },
        watch);
  }
}

}  // namespace korvel
