#pragma once
// The request file of the supervisor request channel: parsing its text,
// choosing the name it is claimed under, building its `RequestContext`, and
// building the result document written for it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "korvel/json/json_io.h"

#include "korvel/paths/desktop_layout.h"
#include "korvel/requests/types.h"

namespace korvel {

inline constexpr std::string_view kUnknownRequestId = "unknown";
inline constexpr std::string_view kDefaultSchemaVersion = "1.0.0";

// Parses the text of a request file: leading U+FEFF characters are skipped,
// the rest must be exactly one JSON value. Fails with the parser's message.
std::expected<Json, std::string> parse_request_text(std::string_view text);

// The request's id: the string value of "request_id", or "unknown" when the
// key is missing, is not a string, or the request is not an object.
std::string request_id_of(const Json& request);

// Whether an id may name the processing and result files: no "\", "/", ":" or
// NUL character, and neither "." nor "..".
bool is_usable_request_id(std::string_view request_id);

// "switch_request.processing." + id + ".json".
std::string processing_name_for(std::string_view request_id);

// "switch_request.processing.invalid." + whole milliseconds of `started_at`
// (truncated; negative or not a number gives 0) + ".json".
std::string invalid_processing_name_for(double started_at);

RequestContext build_request_context(const Json& request, std::string_view app_root,
                                     std::string_view user_data_root);

// The result document: a copy of the request object (an empty object when the
// request is not one) with schema_version, request_id, action, status, steps,
// error, started_at and finished_at set in that order; keys the request
// already has keep their position. `result.steps` must already hold the
// poller's own "write_result" step.
Json build_result_document(const Json& request,
                                             std::string_view request_id,
                                             const ExecutionResult& result, double started_at,
                                             double finished_at);

// The poller's own closing step: "Wrote result to " + id + ".json".
StepRecord write_result_step(std::string_view request_id);

}  // namespace korvel
