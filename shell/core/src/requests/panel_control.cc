// "get_status" and "restart_panel": the actions that concern the panel
// process as a whole. Both only report what they stand for.
#include <string>
#include <utility>

#include "korvel/requests/actions.h"

namespace korvel {

ExecutionResult handle_get_status(ActionRequest request) {
  request.steps.push_back({"get_status_executed", true, "Retrieved status (dry-run)"});
  return succeed(std::move(request.steps));
}

ExecutionResult handle_restart_panel(ActionRequest request) {
  // The pipeline has already required the pid; it is only printed.
  const std::string pid = std::to_string(request.context.expected_panel_pid.value_or(0));
  auto& steps = request.steps;
  steps.push_back({"stop_panel_planned", true, "Stopping panel pid " + pid});
  steps.push_back({"stop_panel_executed", true, "Stopped panel pid " + pid + " (dry-run)"});
  steps.push_back({"start_panel_planned", true, "Starting panel (dry-run)"});
  steps.push_back({"start_panel_executed", true,
                   "Started panel version with pid " + std::to_string(kPlannedPanelPid) + " (dry-run)"});
  steps.push_back({"planned_release", true, std::string(kPlannedReleaseDetail)});
  return succeed(std::move(steps));
}

}  // namespace korvel
