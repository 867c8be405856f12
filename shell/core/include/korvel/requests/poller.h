#pragma once
// The request poller: every 2 seconds it looks for
// `<user-data root>/supervisor/switch_request.json`, claims it by renaming it,
// runs it through `execute_request_logic` and writes
// `supervisor/action_results/<request id>.json`.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "korvel/paths/desktop_layout.h"
#include "korvel/requests/pipeline.h"

namespace korvel {

inline constexpr std::chrono::milliseconds kIpcPollPeriod{2000};
inline constexpr std::string_view kIpcErrorPrefix = "Error handling IPC request: ";

struct IpcPollerOptions {
  DesktopLayout layout;
  // Start and finish timestamps (seconds since the Unix epoch).
  std::function<double()> clock;
  std::chrono::milliseconds period = kIpcPollPeriod;
  RequestEnvironment request_environment;
  // Receives the description of every failed cycle.
  std::function<void(const std::string&)> report_error;
};

// The shell's configuration: real clock and environment, a 2-second period,
// and failures written to standard error as "Error handling IPC request: " +
// description + line feed.
IpcPollerOptions system_ipc_poller_options(const DesktopLayout& layout);

enum class IpcCycleOutcome {
  no_request,      // nothing pending
  read_failed,     // the pending file could not be read; it stays pending
  claim_failed,    // the rename failed; the request stays pending
  set_aside,       // unparsable or unusable id: moved to the invalid name, no result
  result_failed,   // handled, but the result could not be written; processing file kept
  handled,         // result written and processing file deleted
};

// "Error handling IPC request: " + description + line feed.
std::string format_ipc_error_line(std::string_view description);

// One cycle of the poller, without the sleep.
IpcCycleOutcome poll_ipc_request_once(const IpcPollerOptions& options);

// Polls forever on the calling thread.
[[noreturn]] void run_ipc_poller_loop(const IpcPollerOptions& options);

// Starts the poller thread (detached; it runs for the life of the process).
// Fails only when the thread cannot be started.
std::expected<void, std::string> start_ipc_poller(IpcPollerOptions options);
std::expected<void, std::string> run_ipc_poller(const DesktopLayout& layout);

}  // namespace korvel
