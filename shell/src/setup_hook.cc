#include "setup_hook.h"

#include "korvel/paths/user_data_root.h"

#include <cstdio>
#include <string>

#include "app_configuration.h"
#include "korvel/process/instance_guard.h"
#include "korvel/state/state_files.h"
#include "startup_status.h"

namespace korvel {
namespace {

void print_line(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// The application root could not be found: record why, and show it.
RuntimeRole fail_start(const std::shared_ptr<ui::Window>& window, const DesktopLayout& layout,
                       const std::string& error) {
  print_line(error);
  const std::string& data_root = layout.user_data_root;
  (void)append_supervisor_log(data_root, "startup error: " + error);
  if (auto written = write_supervisor_startup_failure(data_root, error); !written) {
    print_line("Failed to write supervisor startup error: " + written.error().message);
  }
  if (window) set_startup_error_reliably(window, error, layout.supervisor_log());
  return RuntimeRole::failed_start;
}

// Takes the guard; the runtime owner keeps it in the runtime for life.
bool take_runtime_ownership(const DesktopRuntime& runtime) {
  const std::string& data_root = runtime.layout.user_data_root;
  auto attempt = acquire_desktop_instance_guard();
  switch (attempt.outcome) {
    case InstanceGuardOutcome::unavailable:
      (void)append_supervisor_log(
          data_root, "desktop instance guard unavailable; continuing as runtime owner: " + attempt.error);
      return true;
    case InstanceGuardOutcome::held_elsewhere:
      (void)append_supervisor_log(data_root, "another desktop supervisor is active; reusing its panel runtime");
      return false;
    case InstanceGuardOutcome::acquired:
      // Should a guard be held already, the new one is dropped (closed).
      if (!runtime.instance_guard->has_value()) *runtime.instance_guard = std::move(attempt.guard);
      return true;
  }
  return true;
}

}  // namespace

RuntimeRole run_setup_hook(ui::App& app, const DesktopRuntime& runtime, const RuntimeStarters& starters) {
  const std::shared_ptr<ui::Window> window = app.get_window(kMainWindowLabel);
  const DesktopLayout& layout = runtime.layout;

  if (runtime.app_root_error) return fail_start(window, layout, runtime.app_root_error->message);

  // A data folder that cannot take a file would only fail every start of
  // the runtime; say so at once, before this shell claims the runtime.
  if (auto usable = check_user_data_root_writable(layout.user_data_root); !usable) {
    return fail_start(window, layout, user_data_root_error_text(layout.user_data_root, usable.error()));
  }

  const bool owner = take_runtime_ownership(runtime);
  if (owner) {
    if (starters.start_supervision) starters.start_supervision(runtime);
    if (starters.start_request_poller) starters.start_request_poller(runtime);
  }

  if (window) {
    set_startup_status(*window, owner ? kOwnerStartingStatus : kReusingRuntimeStatus);
    if (starters.start_health_gate) starters.start_health_gate(window, layout);
    if (starters.start_desktop_signals) starters.start_desktop_signals(app, layout);
  }
  return owner ? RuntimeRole::owner : RuntimeRole::non_owner;
}

}  // namespace korvel
