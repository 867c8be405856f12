#pragma once
// The request pipeline behind the supervisor request channel: envelope,
// action table, operation lock, path-like payload fields, bot activity, then
// the action's handler. Every action is planned, never carried out.
#include <functional>
#include <string>
#include <string_view>

#include "korvel/json/json_io.h"

#include "korvel/paths/path_rules.h"
#include "korvel/requests/types.h"

namespace korvel {

// What the pipeline asks of the outside world. The shell uses
// `system_request_environment()`; tests replace the clock, the bot's verdict
// or the path rules (to run the Windows rules on any machine).
struct RequestEnvironment {
  PathStyle path_style;                                                // lexical path rules
  std::function<double()> now;                                         // seconds since the Unix epoch
  std::function<std::string(std::string_view)> bot_activity;           // verdict for a user-data root
};

RequestEnvironment system_request_environment();

// Whether the action needs the operation lock; false for unknown actions.
bool action_requires_operation_lock(std::string_view action);

// A payload key that names a path: ends with "_path", "_dir" or "_file", or is
// exactly "archive" or "staging".
bool is_path_like_payload_key(std::string_view key);

// Runs one parsed request through the pipeline and its action's handler.
// Returns one outcome for every input; problems become "failed" outcomes.
ExecutionResult execute_request_logic(const RequestContext& context,
                                      const Json& request,
                                      const RequestEnvironment& environment);
ExecutionResult execute_request_logic(const RequestContext& context,
                                      const Json& request);

}  // namespace korvel
