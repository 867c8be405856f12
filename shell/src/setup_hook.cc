#include "setup_hook.h"

#include "korvel/user_data_root.h"

#include <cstdio>
#include <string>

#include "app_configuration.h"
#include "korvel/instance_guard.h"
#include "korvel/runtime_paths.h"
#include "korvel/state_files.h"
#include "startup_status.h"

namespace korvel {
namespace {

void print_line(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// The application root could not be found: record why, and show it.
RuntimeRole fail_start(const std::shared_ptr<ui::Window>& window, const std::string& error) {
  print_line(error);
  const std::string data_root = get_desktop_user_data_root();
  (void)append_supervisor_log(data_root, "startup error: " + error);
  if (auto written = write_supervisor_startup_failure(data_root, error); !written) {
    print_line("Failed to write supervisor startup error: " + written.error().message);
  }
  if (window) set_startup_error_reliably(window, error, supervisor_log_path(data_root));
  return RuntimeRole::failed_start;
}

// Takes the guard; the runtime owner keeps it in the managed state for life.
bool take_runtime_ownership(ui::App& app, const std::string& data_root) {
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
      // Should a guard be stored already, manage() drops (closes) the new one.
      app.state().manage(std::move(*attempt.guard));
      return true;
  }
  return true;
}

}  // namespace

RuntimeRole run_setup_hook(ui::App& app, const ManagedPanelState& state, const PanelRuntimeHooks& hooks) {
  const std::shared_ptr<ui::Window> window = app.get_window(kMainWindowLabel);

  auto app_root = resolve_app_root();
  if (!app_root) return fail_start(window, app_root.error().message);

  const std::string data_root = get_desktop_user_data_root();
  const bool owner = take_runtime_ownership(app, data_root);

  if (owner) {
    // A data folder that cannot take a file would only fail every start of
    // the runtime; say so at once.
    if (auto usable = check_user_data_root_writable(data_root); !usable) {
      return fail_start(window, user_data_root_error_text(data_root, usable.error()));
    }
    if (hooks.start_supervision) {
      hooks.start_supervision(data_root, *app_root, state.panel_process, state.shell_exiting);
    }
    if (hooks.start_request_poller) hooks.start_request_poller(data_root, *app_root, state.panel_process);
  }

  if (window) {
    set_startup_status(*window, owner ? kOwnerStartingStatus : kReusingRuntimeStatus);
    if (hooks.start_health_gate) hooks.start_health_gate(window, data_root);
  }
  return owner ? RuntimeRole::owner : RuntimeRole::non_owner;
}

}  // namespace korvel
