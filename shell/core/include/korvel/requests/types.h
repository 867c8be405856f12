#pragma once
// Types shared by the request poller, the request pipeline and the action
// handlers: the parsed envelope of one request, the step records and the
// outcome of one request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/json/json_io.h"

namespace korvel {

// Outcome status texts.
inline constexpr std::string_view kRequestSucceeded = "success";
inline constexpr std::string_view kRequestFailed = "failed";
inline constexpr std::string_view kRequestDeferred = "deferred";

// The envelope of one parsed request, built by the poller and read (never
// changed) by the request logic.
struct RequestContext {
  std::string request_id;             // "unknown" when the request has no usable id
  std::string schema_version;         // empty when missing or not a string
  std::string action;                 // empty when missing or not a string
  std::string expected_runtime_root;  // empty when missing or not a string
  std::optional<std::int64_t> expected_panel_pid;  // only a JSON integer fitting int64
  std::string app_root;        // path text of the application root
  std::string user_data_root;  // path text of the user-data root
};

// One step of a request's report; written as {"step","success","detail"}.
struct StepRecord {
  std::string step;
  bool success = false;
  std::string detail;

  friend bool operator==(const StepRecord&, const StepRecord&) = default;
};

// What the request logic returns for one request.
struct ExecutionResult {
  std::string status;                // kRequestSucceeded, kRequestFailed or kRequestDeferred
  std::optional<std::string> error;  // absent for success
  std::vector<StepRecord> steps;
};

Json step_record_to_json(const StepRecord& step);

// The failing-step rule: record `step` as failed with `message` as its detail
// and end the request as "failed" with the same message as its error.
ExecutionResult fail_step(std::vector<StepRecord> steps, std::string step, std::string message);

// Ends the request as "success" with the steps recorded so far.
ExecutionResult succeed(std::vector<StepRecord> steps);

}  // namespace korvel
