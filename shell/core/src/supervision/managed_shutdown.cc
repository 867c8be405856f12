// Cooperative stop of the panel runtime.
#include "korvel/supervision/managed_shutdown.h"

#include "korvel/paths/desktop_layout.h"
#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/state/state_files.h"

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
  return user_data_layout(user_data_root).shutdown_marker();
}

void remove_shutdown_marker(std::string_view user_data_root) {
  remove_file_quietly(shutdown_request_path(user_data_root));
}

bool stop_panel_child(ChildProcess& child, const DesktopLayout& layout, const ShutdownOptions& options) {
  const auto& [limits, clock] = options;
  // The marker goes where the runtime looks for it, under the user-data root
  // of an installation whose runtime was found; otherwise the child is
  // terminated once the cooperative limit has passed.
  if (!layout.app_root.empty()) write_shutdown_marker(layout.shutdown_marker());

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
      (void)append_supervisor_log(layout.user_data_root,
                                  "panel did not exit cooperatively within 20 seconds; forcing termination");
      (void)child.terminate();
    }
  }

  auto waited = child.wait();
  return exited_in_time || waited.has_value();
}

bool shutdown_managed_panel(const DesktopRuntime& runtime, const ShutdownOptions& options) {
  runtime.shell_exiting->exchange(true);
  std::lock_guard lock(runtime.panel_process->lock);
  std::shared_ptr<ChildProcess> child = std::exchange(runtime.panel_process->child, nullptr);
  if (!child) return true;
  bool stopped = stop_panel_child(*child, runtime.layout, options);
  child.reset();  // closes the handle while the slot is still locked
  return stopped;
}

}  // namespace korvel
