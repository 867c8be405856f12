#pragma once
// Supervision of the panel runtime: the heartbeat thread and the panel loop
// that starts the operator runtime launcher, watches it and restarts it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "korvel/supervision/desktop_runtime.h"
#include "korvel/supervision/managed_shutdown.h"
#include "korvel/platform/host_env.h"
#include "korvel/process/process_start.h"
#include "korvel/result.h"
#include "korvel/supervision/supervision_clock.h"

namespace korvel {

inline constexpr std::string_view kStatusInitializing = "initializing";
inline constexpr std::string_view kStatusActivating = "activating";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusFailed = "failed";

// A start is attempted only while restart_count is at most this, so one shell
// run starts the runtime at most five times.
inline constexpr std::uint64_t kRestartLimit = 4;

// What the heartbeat publishes; shared by the shell, the heartbeat thread and
// the panel loop, always read and written under `lock`.
struct SupervisorState {
  std::mutex lock;
  std::string status{kStatusInitializing};
  std::optional<std::uint32_t> child_pid;
  std::uint64_t restart_count = 0;
};

using SharedSupervisorState = std::shared_ptr<SupervisorState>;

struct SupervisorOptions {
  std::chrono::milliseconds heartbeat_period{5000};
  // Pause after a start and between two looks at a running child.
  std::chrono::milliseconds look_interval{2000};
  // For a child that was started while a shutdown began (with the clock
  // below).
  ShutdownLimits stop_limits;
  SupervisionClock clock = SupervisionClock::real();
  ConsoleLines console = ConsoleLines::none();
  // Environment and own executable path for runtime discovery.
  HostEnv host = process_host_env();
  // Starts the runtime; the platform's process starter. Tests wrap it to act
  // at the moment between the decision to start and the start itself.
  std::function<Result<ChildProcess>(const ProcessSpec&)> start_process = start_child_process;
};

// Everything one supervision run works on: the runtime's layout, slot and
// shell-exiting flag, and the published state.
struct SupervisorContext {
  DesktopRuntime runtime;
  SharedSupervisorState state;
  SupervisorOptions options;
};

// Writes the "initializing" heartbeat, then starts the heartbeat thread and
// the panel loop thread (both detached) and returns.
void run_supervisor(const DesktopRuntime& runtime, const SharedSupervisorState& state, SupervisorOptions options = {});

// The heartbeat thread's body: never returns.
[[noreturn]] void run_heartbeat_loop(const SupervisorContext& context);

// The panel loop thread's body: returns when the shell-exiting flag is seen,
// after a failed start, or once the restart limit is reached.
void run_panel_loop(const SupervisorContext& context);

// Runtime discovery: the command that starts the runtime found in `app_root`
// ("--daemon", working folder `app_root`), or why there is none.
Result<ProcessSpec> build_panel_command(std::string_view app_root, const HostEnv& host = process_host_env());

// The interpreter for a runtime in source form, by the rule of the shared
// names (panel/utils/desktop_layout.json, which the launcher follows too):
// KORVEL_PYTHON (trimmed, when not blank), then the first candidate that is a
// file (on POSIX the runtime's .venv beside or above the application root,
// then /usr/bin/python3, the system's interpreter with the distribution's
// packages an installed package relies on; on Windows the .venv ones), then
// the name the search path finds (python3, python). Nothing is looked for in
// a folder that other users can write to (such as the temporary folder):
// whoever put an interpreter there would have the shell run it.
std::string choose_runtime_interpreter(std::string_view app_root, const HostEnv& host = process_host_env());

}  // namespace korvel
