/*
 * Reads JSON documents for the handlers and resolves the paths that lead to them. The failure kind
 * decides whether the message blames reading or parsing, so callers can pass it on unchanged.
 */
#include "requests/documents.h"

#include "korvel/json/json_documents.h"

namespace korvel::request_documents {

std::expected<Json, std::string> read_document(std::string_view path, std::string_view name) {
  auto document = read_json_file(path);
  if (document) return std::move(*document);
  const JsonFileFailure& failure = document.error();
  if (failure.kind == JsonFileFailure::Kind::read) {
    return std::unexpected("Failed to read " + std::string(name) + ": " + failure.message);
  }
  return std::unexpected("Failed to parse " + std::string(name) + " JSON: " + failure.message);
}

std::string resolve_path(std::string_view text, std::string_view base, PathStyle style) {
  // An absolute text ignores the base; a relative one is joined first, then normalised.
  if (is_absolute_path(text, style)) return normalize_lexically(text, style);
  return normalize_lexically(join_path(base, text, style), style);
}

}  // namespace korvel::request_documents
