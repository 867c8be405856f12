#pragma once
// The page command `update_and_exit`: hands the installation over to the
// update helper and ends the shell.
#include <string_view>

#include "korvel/supervision/desktop_runtime.h"
#include "korvel/ui/app.h"
#include "korvel/update/handoff.h"

namespace korvel {

inline constexpr std::string_view kUpdateAndExitCommand = "update_and_exit";

// Runs on the event-loop thread, like every bridge call, and blocks it while
// it waits for the helper (up to 10 s) and for the panel to stop. On failure
// the call is rejected with the hand-off's text and everything keeps running.
// On success the tray icon is removed and the process ends with exit code 0
// while the call is still open. Arguments from the page are ignored.
void update_and_exit_command(ui::App& app, const ui::CommandCall& call, ui::CommandReply reply,
                             const DesktopRuntime& runtime, const UpdateHandoffOptions& options = {});

}  // namespace korvel
