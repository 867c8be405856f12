#pragma once
// Handlers of the request actions. Each runs after the pipeline has passed,
// appends its steps to those recorded so far, and returns the outcome; none of
// them stops, starts, writes, moves or deletes anything.
#include <string>
#include <vector>

#include "korvel/json/json_io.h"

#include "korvel/paths/path_rules.h"
#include "korvel/requests/types.h"

namespace korvel {

// The process id reported for a panel that a plan would start.
inline constexpr std::int64_t kPlannedPanelPid = 99999;

inline constexpr std::string_view kPlannedReleaseDetail =
    "Planned to release operation lock after execution";

struct ActionRequest {
  const RequestContext& context;
  const Json* payload;  // nullptr when the request has none
  std::string expected_root;              // normalised expected runtime root (path text)
  std::string user_data_root;             // normalised user-data root (path text)
  std::string raw_user_data_root;         // the user-data root before normalisation
  PathStyle path_style;
  std::vector<StepRecord> steps;          // recorded by the pipeline
};

ExecutionResult handle_get_status(ActionRequest request);
ExecutionResult handle_restart_panel(ActionRequest request);
ExecutionResult handle_switch_version(ActionRequest request);
ExecutionResult handle_apply_update(ActionRequest request);
ExecutionResult handle_restore_backup(ActionRequest request);

}  // namespace korvel
