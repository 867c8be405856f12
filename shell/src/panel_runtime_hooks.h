#pragma once
// The long-lived parts that the start-up sequence starts and the exit paths
// stop. Each is a plain function of its own module; main() wires them here so
// that the start-up code can be exercised with stand-ins under test.
#include <functional>
#include <memory>
#include <string>

#include "korvel/managed_panel_state.h"
#include "korvel/ui/app.h"

namespace korvel {

struct PanelRuntimeHooks {
  // Runtime owner: creates the SupervisorState ("initializing", no child, no
  // starts) and calls run_supervisor, which writes the initial heartbeat and
  // starts the heartbeat thread and the panel supervisor loop.
  std::function<void(const std::string& user_data_root, const std::string& app_root, SharedPanelProcessSlot,
                     ShellExitingFlag)>
      start_supervision;
  // Runtime owner: run_ipc_poller, which starts the request poller thread.
  std::function<void(const std::string& user_data_root, const std::string& app_root, SharedPanelProcessSlot)>
      start_request_poller;
  // Every instance with a window: start_panel_health_gate.
  std::function<void(std::shared_ptr<ui::Window> window, const std::string& user_data_root)> start_health_gate;
  // Tray quit and the exit event: shutdown_managed_panel. Sets the
  // shell-exiting flag first; returns whether the panel was stopped.
  std::function<bool(SharedPanelProcessSlot, ShellExitingFlag)> shutdown_panel;
};

// Where a module has not been wired, the shell still exits cleanly: the
// shutdown sets the shell-exiting flag, and with no supervisor no panel
// process was ever started.
bool shutdown_panel_or_mark_exiting(const PanelRuntimeHooks& hooks, const ManagedPanelState& state);

}  // namespace korvel
