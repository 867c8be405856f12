#include "request_documents.h"

#include "korvel/json_documents.h"

namespace korvel::request_documents {

std::expected<Json, std::string> read_document(const std::filesystem::path& path, std::string_view name) {
  const auto text = read_utf8_file(path);
  if (!text) return std::unexpected("Failed to read " + std::string(name) + ": " + text.error());
  auto document = parse_json_text(*text);
  if (!document) return std::unexpected("Failed to parse " + std::string(name) + " JSON: " + document.error());
  return std::move(*document);
}

std::string text_field(const Json& document, std::string_view key) {
  if (!document.is_object()) return {};
  const auto it = document.find(key);
  return (it != document.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> size_field(const Json& document, std::string_view key) {
  if (!document.is_object()) return std::nullopt;
  const auto it = document.find(key);
  if (it == document.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

bool has_key(const Json& document, std::string_view key) {
  return document.is_object() && document.find(key) != document.end();
}

}  // namespace korvel::request_documents
