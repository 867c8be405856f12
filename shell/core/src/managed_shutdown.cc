// Cooperative stop of the panel runtime.
#include "korvel/managed_shutdown.h"

#include <fstream>
#include <system_error>

#include "korvel/runtime_paths.h"
#include "korvel/state_files.h"

namespace korvel {

namespace {

// Creates the parent folders and writes the marker; every failure is ignored
// (the child is then terminated after the cooperative limit).
void write_shutdown_marker(const std::filesystem::path& marker) {
  std::error_code ignored;
  std::filesystem::create_directories(marker.parent_path(), ignored);
  std::ofstream file(marker, std::ios::binary | std::ios::trunc);
  if (!file) return;
  file.write(kShutdownMarkerContent.data(), static_cast<std::streamsize>(kShutdownMarkerContent.size()));
}

}  // namespace

std::filesystem::path shutdown_request_path(const std::filesystem::path& user_data_root) {
  return user_data_root / "supervisor" / "shutdown_requested";
}

bool stop_panel_child(ChildProcess& child, const ShutdownLimits& limits, const SupervisionClock& clock) {
  // The marker only goes where the runtime looks for it: under the user-data
  // root that an installation with a resolvable runtime hands to it.
  if (resolve_app_root()) write_shutdown_marker(shutdown_request_path(get_desktop_user_data_root()));

  bool exited_in_time = false;
  auto deadline = clock.now() + limits.cooperative_exit;
  while (clock.now() < deadline) {
    auto ended = child.try_wait();
    if (ended && ended->has_value()) {
      exited_in_time = true;
      break;
    }
    clock.sleep_for(limits.exit_check_interval);
  }

  if (!exited_in_time) {
    auto ended = child.try_wait();
    if (ended && !ended->has_value()) {
      (void)append_supervisor_log(get_desktop_user_data_root(),
                                  "panel did not exit cooperatively within 20 seconds; forcing termination");
      (void)child.terminate();
    }
  }

  auto waited = child.wait();
  return exited_in_time || waited.has_value();
}

bool shutdown_managed_panel(const SharedPanelProcessSlot& slot, const SharedExitingFlag& shell_exiting,
                            const ShutdownLimits& limits, const SupervisionClock& clock) {
  shell_exiting->exchange(true);
  std::lock_guard lock(slot->lock);
  std::optional<ChildProcess> child = std::move(slot->child);
  slot->child.reset();
  if (!child) return true;
  bool stopped = stop_panel_child(*child, limits, clock);
  child.reset();  // closes the handle while the slot is still locked
  return stopped;
}

bool shutdown_managed_panel(const SharedPanelProcessSlot& slot, const SharedExitingFlag& shell_exiting) {
  return shutdown_managed_panel(slot, shell_exiting, ShutdownLimits{}, SupervisionClock::real());
}

}  // namespace korvel
