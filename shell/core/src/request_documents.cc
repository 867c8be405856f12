/*
 * Supplies JSON documents, typed fields and resolved paths as plain values, turning failures into
 * messages or empty results. A caller typically resolves a path, reads the document there and then
 * picks fields from it. The field readers accept any JSON value and treat a non-object as having
 * no keys. No state is kept between calls.
 */
#include "request_documents.h"

#include <filesystem>
#include <system_error>

#include "korvel/json_documents.h"

namespace korvel::request_documents {

std::expected<Json, std::string> read_document(std::string_view path, std::string_view name) {
  const auto text = read_utf8_file(path);
  if (!text) return std::unexpected("Failed to read " + std::string(name) + ": " + text.error().message);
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
  // Unsigned values are taken first because those above 2^63 - 1 do not fit the signed read below.
  // A stored signed 5 gives 5, while -1, 5.0 and "5" give no value.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

bool has_key(const Json& document, std::string_view key) {
  return document.is_object() && document.find(key) != document.end();
}

std::string resolve_path(std::string_view text, std::string_view base, PathStyle style) {
  // With POSIX rules and base /data, "a/b" becomes /data/a/b, while "/x/b" ignores the base.
  if (is_absolute_path(text, style)) return normalize_lexically(text, style);
  return normalize_lexically(join_path(base, text, style), style);
}

Result<std::uint64_t> file_size_of(std::string_view path) {
  // UTF-8 path text; the u8 form keeps non-ASCII names intact on Windows.
  const std::filesystem::path native(std::u8string(path.begin(), path.end()));
  // Passing an error_code selects the overload that reports failure through it instead of
  // throwing.
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(native, error);
  if (error) {
    return fail_os(error.value(), "cannot read the metadata of '" + std::string(path) + "'");
  }
  return static_cast<std::uint64_t>(size);
}

}  // namespace korvel::request_documents
