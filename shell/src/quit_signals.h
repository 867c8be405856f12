#pragma once
// SIGTERM, SIGINT and SIGHUP (logout, a service manager, Ctrl+C in a
// terminal) end the shell the way the tray's quit does. The signals are
// turned into events of the main loop, so the quit runs on the event-loop
// thread like any tray click; nothing runs inside a signal handler.
#include <functional>

namespace korvel {

// Installs the handlers; `quit` runs on the main loop once per signal
// received. Call before the event loop runs.
void install_quit_signal_handlers(std::function<void(int signal_number)> quit);

}  // namespace korvel
