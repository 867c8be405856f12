#include "update_and_exit_command.h"

#include <utility>

namespace korvel {

void update_and_exit_command(ui::App& app, const ui::CommandCall&, ui::CommandReply reply,
                             const DesktopRuntime& runtime, const UpdateHandoffOptions& options) {
  // The hand-off stops the panel the way tray quit stops it.
  if (auto handed_over = run_update_handoff(runtime, options); !handed_over) {
    reply.reject(std::move(handed_over.error()));
    return;
  }
  // No window is closed and no other shutdown handler runs: the framework's
  // clean-up removes the tray icon, then the process ends at once. The call
  // is never answered; the page sees the window go.
  app.cleanup_before_exit();
  app.exit_process(0);
}

}  // namespace korvel
