#include "update_and_exit_command.h"

namespace korvel {

// The hand-off to the update helper is not part of this build yet: the call is
// answered with a rejection the workbench shows to the user, and nothing is
// touched, so the shell and the panel keep running.
void update_and_exit_command(ui::App&, const ui::CommandCall&, ui::CommandReply reply) {
  reply.reject(std::string(kUpdateHandoffUnavailable));
}

}  // namespace korvel
