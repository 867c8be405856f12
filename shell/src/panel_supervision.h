#pragma once
// The panel supervision of the core library, wired into the start-up hooks:
// the runtime owner's setup hook starts it, tray quit and the exit event stop
// the runtime through the managed shutdown.
#include "korvel/supervision_clock.h"
#include "panel_runtime_hooks.h"

namespace korvel {

// Lines for the shell's standard output and standard error, one write each.
ConsoleLines standard_stream_lines();

// Fills `start_supervision` (a fresh SupervisorState, then run_supervisor)
// and `shutdown_panel` (shutdown_managed_panel).
void wire_panel_supervision(PanelRuntimeHooks& hooks);

}  // namespace korvel
