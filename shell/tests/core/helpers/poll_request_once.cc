// Runs one cycle of the shell's request poller against the user-data root
// this process's environment resolves to (KORVEL_USER_DATA_DIR), with the
// shell's own clock, request checks and bot-activity probe, and prints the
// cycle's outcome. The panel's tests use it to hand the requests, locks,
// plans and backups the panel writes to the real checks without a window.
#include <cstdio>
#include <string>

#include "korvel/paths/desktop_layout.h"
#include "korvel/requests/poller.h"

int main() {
  const korvel::DesktopLayoutResolution resolved = korvel::resolve_desktop_layout();
  korvel::IpcPollerOptions options = korvel::system_ipc_poller_options(resolved.layout);
  const korvel::IpcCycleOutcome outcome = korvel::poll_ipc_request_once(options);
  const char* names[] = {"no_request", "read_failed", "claim_failed", "set_aside", "result_failed", "handled"};
  std::printf("%s\n", names[static_cast<int>(outcome)]);
  return outcome == korvel::IpcCycleOutcome::handled ? 0 : 1;
}
