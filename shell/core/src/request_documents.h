#pragma once
// Reading the documents the panel service prepares for a request (plans,
// manifests, status files), the typed fields the handlers take from them, and
// the path resolution the handlers share.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/json_io.h"

#include "korvel/path_rules.h"
#include "korvel/result.h"

namespace korvel::request_documents {

using korvel::Json;

// Reads and parses one document. Failures read "Failed to read " + name + ": "
// + error, or "Failed to parse " + name + " JSON: " + error.
std::expected<Json, std::string> read_document(std::string_view path, std::string_view name);

// The string value of `key`, or empty when the document is not an object, the
// key is missing or its value is not a string.
std::string text_field(const Json& document, std::string_view key);

// The value of `key` when it is a size: a non-negative JSON integer.
std::optional<std::uint64_t> size_field(const Json& document, std::string_view key);

// Whether `key` is present with a value of any type.
bool has_key(const Json& document, std::string_view key);

// `text` normalised when absolute, else joined to `base` and normalised.
std::string resolve_path(std::string_view text, std::string_view base, PathStyle style);

// Size in bytes of the file at `path` (links followed), from its metadata.
Result<std::uint64_t> file_size_of(std::string_view path);

}  // namespace korvel::request_documents
