/*
 * Reads fields from JSON values without throwing on a wrong shape. A document that is not an
 * object, a missing key and a value of the wrong type all give the same empty result, so callers
 * needing to tell them apart must look themselves.
 */
#include "korvel/json/json_fields.h"

namespace korvel {

// A key whose value is null still counts as present.
bool has_field(const Json& document, std::string_view key) {
  return document.is_object() && document.find(key) != document.end();
}

std::optional<std::string> string_field(const Json& document, std::string_view key) {
  if (!document.is_object()) return std::nullopt;
  const auto it = document.find(key);
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string string_field_or_empty(const Json& document, std::string_view key) {
  return string_field(document, key).value_or(std::string());
}

bool string_field_is(const Json& document, std::string_view key, std::string_view expected) {
  const std::optional<std::string> value = string_field(document, key);
  return value && *value == expected;
}

// The library keeps signed and unsigned integers as separate types, so both are accepted. -1 gives
// nothing, and neither does 5.0, which is a float.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative_integer_field(const Json& document, std::string_view key) {
  if (!document.is_object()) return std::nullopt;
  const auto it = document.find(key);
  if (it == document.end()) return std::nullopt;
  return non_negative_integer(*it);
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace korvel
