#pragma once
// Cooperative stop of the panel runtime: the shutdown marker, a grace period
// for the runtime to exit by itself, then forced termination.
#include <chrono>
#include <string>
#include <string_view>

#include "korvel/process/child_process.h"
#include "korvel/supervision/desktop_runtime.h"
#include "korvel/supervision/supervision_clock.h"

namespace korvel {

// Content of the shutdown marker.
inline constexpr std::string_view kShutdownMarkerContent = "shutdown\n";

struct ShutdownLimits {
  // From the marker write to forced termination.
  std::chrono::milliseconds cooperative_exit{20000};
  // Between two looks at the child during that time.
  std::chrono::milliseconds exit_check_interval{100};
};

struct ShutdownOptions {
  ShutdownLimits limits;
  SupervisionClock clock = SupervisionClock::real();
};

// <user_data_root>/supervisor/shutdown_requested
std::string shutdown_request_path(std::string_view user_data_root);

// Deletes a marker left from an earlier shutdown, so that a runtime about to
// start does not stop at once. Errors (no marker, no folder) are ignored.
void remove_shutdown_marker(std::string_view user_data_root);

// Stops the panel runtime for a shell that is ending: sets the shell-exiting
// flag, takes the child out of the slot (holding the slot's lock throughout),
// writes the marker, gives the child the cooperative limit to exit, then
// terminates it and waits for its end. True when there was no child, when it
// exited by itself, or when the final wait succeeded.
bool shutdown_managed_panel(const DesktopRuntime& runtime, const ShutdownOptions& options = {});

// The stop itself, for a child the caller owns: marker (when the layout has
// an application root, that is when an operator runtime was found),
// cooperative wait, termination, final wait. Used by the shutdown above and
// by the supervisor for a child it started while a shutdown began.
bool stop_panel_child(ChildProcess& child, const DesktopLayout& layout, const ShutdownOptions& options);

}  // namespace korvel
