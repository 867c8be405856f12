/*
 * Turns request text into a context for the pipeline, names the files a claimed or set-aside
 * request is kept under, and shapes the outcome into a result document. Missing text fields become
 * defaults or empty strings here rather than errors, so that even a poor request can be answered;
 * the pipeline rejects them later.
 */
#include "korvel/requests/claim.h"

#include <cmath>
#include <limits>

#include "korvel/json/json_documents.h"
#include "korvel/json/json_fields.h"
#include "korvel/paths/desktop_layout.h"

namespace korvel {
namespace {

std::optional<std::int64_t> signed_integer_field(const Json& request, const char* key) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(key);
  if (it == request.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    // Larger values would not fit the signed result: 9223372036854775808 gives nothing.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

Json timestamp_or_null(double seconds) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(seconds)) return nullptr;
  return seconds;
}

}  // namespace

std::expected<Json, std::string> parse_request_text(std::string_view text) {
  return parse_json_text(skip_byte_order_marks(text));
}

std::string request_id_of(const Json& request) {
  return string_field(request, "request_id").value_or(std::string(kUnknownRequestId));
}

bool is_usable_request_id(std::string_view request_id) {
  // Both names mean directories, not files.
  if (request_id == "." || request_id == "..") return false;
  // A NUL would cut the file name short at the system boundary.
  return request_id.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

std::string processing_name_for(std::string_view request_id) {
  return shared_names().claimed_request_prefix + std::string(request_id) + ".json";
}

std::string invalid_processing_name_for(double started_at) {
  const double milliseconds = started_at * 1000.0;
  std::uint64_t whole = 0;
  // 2^64 and above is capped because converting an out-of-range double to an integer is undefined.
  // NaN and negative times fail both tests and leave 0; 12.3456 seconds gives 12345.
  if (milliseconds >= 18446744073709551616.0) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (milliseconds > 0) {
    whole = static_cast<std::uint64_t>(milliseconds);
  }
  return shared_names().set_aside_request_prefix + std::to_string(whole) + ".json";
}

RequestContext build_request_context(const Json& request, std::string_view app_root,
                                     std::string_view user_data_root) {
  RequestContext context;
  context.request_id = request_id_of(request);
  context.schema_version = string_field_or_empty(request, "schema_version");
  context.action = string_field_or_empty(request, "action");
  context.expected_runtime_root = string_field_or_empty(request, "expected_runtime_root");
  // Stays empty when absent or not an integer, which the envelope check reports.
  context.expected_panel_pid = signed_integer_field(request, "expected_panel_pid");
  context.app_root = std::string(app_root);
  context.user_data_root = std::string(user_data_root);
  return context;
}

Json build_result_document(const Json& request, std::string_view request_id,
                           const ExecutionResult& result, double started_at, double finished_at) {
  // Starting from the request keeps its extra fields in the result; the assignments below
  // overwrite the keys the result owns, even if the request carried them.
  Json document = request.is_object() ? request : Json::object();
  document["schema_version"] =
      string_field(request, "schema_version").value_or(std::string(kDefaultSchemaVersion));
  document["request_id"] = std::string(request_id);
  document["action"] = string_field(request, "action").value_or(std::string("unknown"));
  document["status"] = result.status;
  Json steps = Json::array();
  for (const StepRecord& step : result.steps) steps.push_back(step_record_to_json(step));
  document["steps"] = std::move(steps);
  document["error"] = result.error ? Json(*result.error) : Json(nullptr);
  document["started_at"] = timestamp_or_null(started_at);
  document["finished_at"] = timestamp_or_null(finished_at);
  return document;
}

// Only builds the record; the writing itself is not done here.
StepRecord write_result_step(std::string_view request_id) {
  return {"write_result", true, "Wrote result to " + std::string(request_id) + ".json"};
}

}  // namespace korvel
