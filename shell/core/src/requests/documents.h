#pragma once
// Reading the documents the panel service prepares for a request (plans,
// manifests, status files) and the path resolution the handlers share; single
// fields are read with korvel/json/json_fields.h.
#include <expected>
#include <string>
#include <string_view>

#include "korvel/json/json_io.h"

#include "korvel/paths/path_rules.h"
#include "korvel/result.h"

namespace korvel::request_documents {

using korvel::Json;

// Reads and parses one document. Failures read "Failed to read " + name + ": "
// + error, or "Failed to parse " + name + " JSON: " + error.
std::expected<Json, std::string> read_document(std::string_view path, std::string_view name);

// `text` normalised when absolute, else joined to `base` and normalised.
std::string resolve_path(std::string_view text, std::string_view base, PathStyle style);

}  // namespace korvel::request_documents
