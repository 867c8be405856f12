/*
 * Turns a JSON value into compact text with no spaces or line breaks. write_value() picks a writer
 * by type and calls itself for array items and object members, all appending to one shared string.
 * Values that JSON cannot express are mapped to something it can: non-finite numbers become null
 * and binary data becomes an array of numbers.
 */
#include "korvel/json/json_io.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

void write_string(std::string& out, std::string_view raw) {
  // Strings that are not UTF-8 came from the system (paths, names): replaced
  // as path_to_text does, so a Windows name's unpaired surrogate is one U+FFFD.
  const std::string text = is_valid_utf8(raw) ? std::string(raw) : path_to_text(raw);
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_double(std::string& out, double value) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double,
  // independent of locale: 0.1 stays 0.1, while 3.0 comes out as 3 and gets its ".0" below.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
  out += digits;
  // Keep a double recognisable as one for readers that type numbers.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <class Number>
void write_integer(std::string& out, Number value) {
  // A 64-bit integer needs at most 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// Recursion goes one call deeper per nesting level, so stack use follows the depth of the value.
void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      write_integer(out, value.get<Json::number_integer_t>());
      break;
    case Json::value_t::number_unsigned:
      write_integer(out, value.get<Json::number_unsigned_t>());
      break;
    case Json::value_t::number_float:
      write_double(out, value.get<double>());
      break;
    case Json::value_t::string:
      write_string(out, value.get_ref<const Json::string_t&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        // Keys go through the same escaping and UTF-8 repair as string values.
        write_string(out, key);
        out += ':';
        write_value(out, item);
      }
      out += '}';
      break;
    }
    // Bytes 1 and 255 are written as [1,255], so a reader gets an ordinary array back.
    case Json::value_t::binary: {
      out += '[';
      bool first = true;
      for (const std::uint8_t byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        write_integer(out, static_cast<unsigned>(byte));
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

std::string to_compact_json(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace korvel
