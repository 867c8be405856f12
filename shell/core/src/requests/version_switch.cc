// "switch_version": check that the target version folder holds the panel's
// entry script, then report the stop, the activation and the start it plans.
#include <string>
#include <utility>

#include "korvel/requests/actions.h"
#include "korvel/json/json_fields.h"
#include "requests/documents.h"
#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"

namespace korvel {

using request_documents::resolve_path;

// Each check returns at once under the step name validate_target_version, and the planned steps
// are added only when all of them have passed. The steps are text: no process is touched and
// current.json is not written.
ExecutionResult handle_switch_version(ActionRequest request) {
  const auto& payload = request.payload;
  const std::string version_name = payload ? string_field_or_empty(*payload, "version_name") : std::string();
  const std::string version_dir = payload ? string_field_or_empty(*payload, "version_dir") : std::string();
  // A missing payload leaves both strings empty, so this one test covers it too.
  if (version_name.empty() || version_dir.empty()) {
    return fail_step(std::move(request.steps), "validate_target_version",
                     "Missing version_name or version_dir in payload");
  }

  // An absolute folder is taken exactly as written; a relative one belongs to
  // the expected runtime root.
  const PathStyle style = request.path_style;
  // With an expected root of /opt/k, the relative folder v1/../v2 becomes /opt/k/v2. Joining comes
  // before normalizing, so leading .. parts are resolved against the root.
  const std::string target =
      is_absolute_path(version_dir, style)
          ? version_dir
          : normalize_lexically(join_path(request.expected_root, version_dir, style), style);
  if (!path_exists(target)) {
    return fail_step(std::move(request.steps), "validate_target_version",
                     "Target directory does not exist: " + target);
  }
  // The folder alone is not enough: the planned start command below runs this script.
  const std::string entry_script = join_path(target, "panel_app.py", style);
  if (!path_exists(entry_script)) {
    return fail_step(std::move(request.steps), "validate_target_version",
                     "Target directory lacks panel_app.py: " + target);
  }

  // A request without an expected pid is reported as pid 0 rather than refused.
  const std::string pid = std::to_string(request.context.expected_panel_pid.value_or(0));
  auto& steps = request.steps;
  steps.push_back({"validate_target_version", true, "Target version checks passed"});
  steps.push_back({"stop_panel_planned", true, "Stopping panel pid " + pid});
  steps.push_back({"stop_panel_executed", true, "Stopped panel pid " + pid + " (dry-run)"});
  steps.push_back({"activate_version", true,
                   "Successfully activated version " + version_name + " in current.json (dry-run)"});
  steps.push_back({"start_panel_planned", true,
                   "Starting panel with command: [python, " + entry_script + "] (dry-run)"});
  // The new pid is a fixed constant, since no process was started that could supply one.
  steps.push_back({"start_panel_executed", true,
                   "Started new panel version with pid " + std::to_string(kPlannedPanelPid) + " (dry-run)"});
  steps.push_back({"planned_release", true, std::string(kPlannedReleaseDetail)});
  return succeed(std::move(steps));
}

}  // namespace korvel
