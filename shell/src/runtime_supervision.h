#pragma once
// The panel supervision and the request poller of the core library, as the
// runtime owner's starters.
#include "korvel/supervision/supervision_clock.h"
#include "runtime_starters.h"

namespace korvel {

// Lines for the shell's standard output and standard error, one write each.
ConsoleLines standard_stream_lines();

// Fills `start_supervision` (a fresh SupervisorState, then run_supervisor)
// and `start_request_poller` (run_ipc_poller).
void wire_runtime_supervision(RuntimeStarters& starters);

}  // namespace korvel
