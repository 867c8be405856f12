#pragma once
// Reading single fields of the JSON documents other processes write for the
// shell. A document that is not an object, a missing key and a value of
// another JSON type all read as "no value".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/json/json_io.h"

namespace korvel {

// Whether `key` is present with a value of any type.
bool has_field(const Json& document, std::string_view key);

// The string value of `key`, or nothing.
std::optional<std::string> string_field(const Json& document, std::string_view key);

// The string value of `key`, or empty.
std::string string_field_or_empty(const Json& document, std::string_view key);

// Whether `key` holds exactly the string `expected`.
bool string_field_is(const Json& document, std::string_view key, std::string_view expected);

// The value when it is a non-negative JSON integer (nlohmann reads 1024 as an
// unsigned or a signed integer, 1024.0 as a float and -1 as a signed integer;
// only the two integer forms of a value >= 0 count).
std::optional<std::uint64_t> non_negative_integer(const Json& value);
std::optional<std::uint64_t> non_negative_integer_field(const Json& document, std::string_view key);

// ASCII letters A-Z turned to a-z; every other byte kept (hex digests).
std::string ascii_lower(std::string text);

}  // namespace korvel
