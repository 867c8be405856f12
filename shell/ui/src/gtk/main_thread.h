#pragma once
// The one way onto the GTK main loop from any thread.
#include <functional>

namespace korvel::ui::gtk {

// Queues `task` to run on the main loop. The queued closure is always freed,
// whether it ran or the loop went away first.
void post_to_main_loop(std::function<void()> task);

// True on the thread that runs the GTK main loop.
bool on_main_loop_thread();

}  // namespace korvel::ui::gtk
