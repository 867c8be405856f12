#pragma once
// The tray, window and run-event handlers of the desktop shell, and the
// handler table the application is built with. Every handler works on the one
// desktop runtime (layout, panel slot, shell-exiting flag) that main() made.
#include "korvel/supervision/desktop_runtime.h"
#include "korvel/ui/app.h"
#include "runtime_starters.h"

namespace korvel {

// Shows, un-minimises and focuses the window "main", in that order; an error
// of one step is ignored and the next step still runs.
void show_main_window(ui::App& app);

// Left or double click and "show": show the main window. "quit": exit path 1.
void handle_tray_event(ui::App& app, const ui::TrayEvent& event, const DesktopRuntime& runtime);

// Close-to-tray: while the shell is not exiting, a close request is refused
// and the window hidden.
void handle_window_event(ui::Window& window, ui::WindowEvent& event, const ShellExitingFlag& shell_exiting);

// The exit event stops the panel runtime before the process ends.
void handle_run_event(ui::App& app, ui::RunEvent& event, const DesktopRuntime& runtime);

// Exit path 1 (tray "quit"): stop the panel (shutdown_managed_panel, which
// sets the shell-exiting flag first), clean up, end with exit code 0.
void quit_from_tray(ui::App& app, const DesktopRuntime& runtime);

// Everything the application is built with: setup hook, handlers, commands.
ui::Handlers desktop_handlers(const DesktopRuntime& runtime, const RuntimeStarters& starters);

}  // namespace korvel
