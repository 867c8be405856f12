#include "desktop_handlers.h"

#include <cstdio>

#include "app_configuration.h"
#include "setup_hook.h"
#include "update_and_exit_command.h"

namespace korvel {

bool shutdown_panel_or_mark_exiting(const PanelRuntimeHooks& hooks, const ManagedPanelState& state) {
  if (hooks.shutdown_panel) return hooks.shutdown_panel(state.panel_process, state.shell_exiting);
  state.shell_exiting->store(true);
  return true;
}

void show_main_window(ui::App& app) {
  const auto window = app.get_window(kMainWindowLabel);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void quit_from_tray(ui::App& app, const ManagedPanelState& state, const PanelRuntimeHooks& hooks) {
  (void)shutdown_panel_or_mark_exiting(hooks, state);
  app.cleanup_before_exit();
  app.exit_process(0);
}

void handle_tray_event(ui::App& app, const ui::TrayEvent& event, const ManagedPanelState& state,
                       const PanelRuntimeHooks& hooks) {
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
        quit_from_tray(app, state, hooks);
      }
      return;
  }
}

void handle_window_event(ui::Window& window, ui::WindowEvent& event, const ShellExitingFlag& shell_exiting) {
  if (event.kind() != ui::WindowEventKind::close_requested) return;
  if (shell_exiting->load()) return;  // a shutdown has begun: let the window close
  event.prevent_close();
  if (auto hidden = window.hide(); !hidden) {
    std::fprintf(stderr, "failed to hide desktop window to tray: %s\n", hidden.error().c_str());
  }
}

void handle_run_event(ui::App&, ui::RunEvent& event, const ManagedPanelState& state,
                      const PanelRuntimeHooks& hooks) {
  if (event.kind() == ui::RunEventKind::exit) (void)shutdown_panel_or_mark_exiting(hooks, state);
}

ui::Handlers desktop_handlers(const ManagedPanelState& state, const PanelRuntimeHooks& hooks) {
  ui::Handlers handlers;
  handlers.setup = [state, hooks](ui::App& app) {
    app.state().manage(state);
    (void)run_setup_hook(app, state, hooks);
  };
  handlers.on_tray_event = [state, hooks](ui::App& app, const ui::TrayEvent& event) {
    handle_tray_event(app, event, state, hooks);
  };
  handlers.on_window_event = [flag = state.shell_exiting](ui::Window& window, ui::WindowEvent& event) {
    handle_window_event(window, event, flag);
  };
  handlers.on_run_event = [state, hooks](ui::App& app, ui::RunEvent& event) {
    handle_run_event(app, event, state, hooks);
  };
  handlers.commands.emplace(std::string(kUpdateAndExitCommand),
                            [state, hooks](ui::App& app, const ui::CommandCall& call, ui::CommandReply reply) {
                              update_and_exit_command(app, call, std::move(reply), state, hooks);
                            });
  return handlers;
}

}  // namespace korvel
