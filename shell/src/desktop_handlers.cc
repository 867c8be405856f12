/*
 * Turns tray, window, run-loop, notification and command events into actions of the shell.
 * desktop_handlers builds the table, and its lambdas hold their own copies of the runtime or of
 * the parts they need, so they do not refer back to the caller's arguments. The shell-exiting flag
 * links the quit and close paths: while it is false a close request only hides the window, and
 * once a shutdown has set it the window may close.
 */
#include "desktop_handlers.h"

#include <cstdio>

#include "app_configuration.h"
#include "signals/desktop_signals.h"
#include "korvel/state/state_files.h"
#include "korvel/supervision/managed_shutdown.h"
#include "setup_hook.h"
#include "update_and_exit_command.h"

namespace korvel {

void show_main_window(ui::App& app) {
  const auto window = app.get_window(kMainWindowLabel);
  // Without a main window there is nothing to show, and the click is dropped.
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

// The order matters: stopping the panel sets the shell-exiting flag, so a close request raised
// during the clean-up is let through by handle_window_event instead of being turned into a hide.
void quit_from_tray(ui::App& app, const DesktopRuntime& runtime) {
  (void)shutdown_managed_panel(runtime);
  app.cleanup_before_exit();
  app.exit_process(0);
}

void handle_tray_event(ui::App& app, const ui::TrayEvent& event, const DesktopRuntime& runtime) {
  switch (event.kind) {
    case ui::TrayEventKind::left_click:
    case ui::TrayEventKind::double_click:
      show_main_window(app);
      return;
    case ui::TrayEventKind::right_click:
      return;  // the framework opens the menu
    case ui::TrayEventKind::menu_item:
      if (event.menu_id == kTrayShowItem) {
        show_main_window(app);
      } else if (event.menu_id == kTrayQuitItem) {
        quit_from_tray(app, runtime);
      }
      return;
  }
}

void handle_window_event(ui::Window& window, ui::WindowEvent& event, const ShellExitingFlag& shell_exiting) {
  if (event.kind() != ui::WindowEventKind::close_requested) return;
  if (shell_exiting->load()) return;  // a shutdown has begun: let the window close
  // The close is refused before the hide is tried, so when hiding fails the window stays open and
  // the shell keeps running, with only a line on standard error.
  event.prevent_close();
  if (auto hidden = window.hide(); !hidden) {
    std::fprintf(stderr, "failed to hide desktop window to tray: %s\n", hidden.error().c_str());
  }
}

void handle_run_event(ui::App&, ui::RunEvent& event, const DesktopRuntime& runtime) {
  if (event.kind() == ui::RunEventKind::exit) (void)shutdown_managed_panel(runtime);
}

ui::Handlers desktop_handlers(const DesktopRuntime& runtime, const RuntimeStarters& starters) {
  ui::Handlers handlers;
  handlers.setup = [runtime, starters](ui::App& app) { (void)run_setup_hook(app, runtime, starters); };
  handlers.on_tray_event = [runtime](ui::App& app, const ui::TrayEvent& event) {
    handle_tray_event(app, event, runtime);
  };
  // Only the flag's handle is captured. Its value is loaded at each event, so a shutdown that
  // begins after the table was built is still seen.
  handlers.on_window_event = [flag = runtime.shell_exiting](ui::Window& window, ui::WindowEvent& event) {
    handle_window_event(window, event, flag);
  };
  handlers.on_run_event = [runtime](ui::App& app, ui::RunEvent& event) { handle_run_event(app, event, runtime); };
  handlers.on_notification = [](ui::App& app, const std::string& target) { open_notification_target(app, target); };
  // Needs just the user-data root, to append the reason to the supervisor log.
  handlers.on_notification_unavailable = [root = runtime.layout.user_data_root](const std::string& reason) {
    (void)append_supervisor_log(root, std::string(kNotificationsUnavailableLog) + reason);
  };
  handlers.commands.emplace(std::string(kUpdateAndExitCommand),
                            [runtime](ui::App& app, const ui::CommandCall& call, ui::CommandReply reply) {
                              // The reply is moved on, so the command becomes its owner and this
                              // lambda must not use it afterwards.
                              update_and_exit_command(app, call, std::move(reply), runtime);
                            });
  return handlers;
}

}  // namespace korvel
