/*
 * Builds the step records and the two kinds of execution result, failed and succeeded, that
 * request handlers return.
 */
#include "korvel/requests/types.h"

#include <utility>

namespace korvel {

Json step_record_to_json(const StepRecord& step) {
  Json record = Json::object();
  record["step"] = step.step;
  record["success"] = step.success;
  record["detail"] = step.detail;
  return record;
}

// The message is copied into the failed step first and moved into the result afterwards; the
// reverse order would leave the step's detail without its text.
ExecutionResult fail_step(std::vector<StepRecord> steps, std::string step, std::string message) {
  steps.push_back({std::move(step), false, message});
  return {std::string(kRequestFailed), std::move(message), std::move(steps)};
}

ExecutionResult succeed(std::vector<StepRecord> steps) {
  return {std::string(kRequestSucceeded), std::nullopt, std::move(steps)};
}

}  // namespace korvel
