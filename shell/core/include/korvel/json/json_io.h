#pragma once
// JSON text as the shell writes it: compact, keys in insertion order, raw
// UTF-8, doubles in their shortest round-trip form.

#include <string>

#include <nlohmann/json.hpp>

namespace korvel {

using Json = nlohmann::ordered_json;

// Compact serialisation: no white space, object keys in insertion order,
// non-ASCII written as raw UTF-8 (ill-formed text replaced by U+FFFD as
// path_to_text does), control characters escaped, no trailing line feed. A
// double is written in the shortest form that reads back to the same value,
// with ".0" added when that form looks like an integer; NaN and infinities
// are written as null.
std::string to_compact_json(const Json& value);

}  // namespace korvel
