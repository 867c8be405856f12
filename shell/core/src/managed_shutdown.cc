// Cooperative stop of the panel runtime.
#include "korvel/managed_shutdown.h"

#include <filesystem>
#include <system_error>

#include "korvel/path_rules.h"
#include "korvel/platform_fs.h"
#include "korvel/runtime_paths.h"
#include "korvel/state_files.h"

namespace korvel {

namespace {

// Creates the parent folders and writes the marker; every failure is ignored
// (the child is then terminated after the cooperative limit).
void write_shutdown_marker(const std::string& marker) {
  if (auto folder = parent_path(marker)) (void)create_directories(*folder);
  auto file = open_for_overwrite(marker);
  if (!file) return;
  (void)write_all(*file, kShutdownMarkerContent);
}

}  // namespace

std::string shutdown_request_path(std::string_view user_data_root) {
  return join_path(join_path(user_data_root, "supervisor"), "shutdown_requested");
}

void remove_shutdown_marker(std::string_view user_data_root) {
  std::string marker = shutdown_request_path(user_data_root);
  std::u8string utf8(marker.begin(), marker.end());
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(utf8), ignored);
}

bool stop_panel_child(ChildProcess& child, const ShutdownOptions& options) {
  const auto& [limits, clock, host] = options;
  // The marker goes where the runtime looks for it, under the user-data root
  // of an installation whose runtime still resolves; otherwise the child is
  // terminated once the cooperative limit has passed.
  if (resolve_app_root(host)) write_shutdown_marker(shutdown_request_path(get_desktop_user_data_root(host)));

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
      (void)append_supervisor_log(get_desktop_user_data_root(host),
                                  "panel did not exit cooperatively within 20 seconds; forcing termination");
      (void)child.terminate();
    }
  }

  auto waited = child.wait();
  return exited_in_time || waited.has_value();
}

bool shutdown_managed_panel(const SharedPanelProcessSlot& slot, const ShellExitingFlag& shell_exiting,
                            const ShutdownOptions& options) {
  shell_exiting->exchange(true);
  std::lock_guard lock(slot->lock);
  std::shared_ptr<ChildProcess> child = std::exchange(slot->child, nullptr);
  if (!child) return true;
  bool stopped = stop_panel_child(*child, options);
  child.reset();  // closes the handle while the slot is still locked
  return stopped;
}

bool shutdown_managed_panel(const SharedPanelProcessSlot& slot, const ShellExitingFlag& shell_exiting) {
  return shutdown_managed_panel(slot, shell_exiting, ShutdownOptions{});
}

}  // namespace korvel
