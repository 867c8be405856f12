#include "korvel/utf8_text.h"

#include <cstdint>
#include <optional>

namespace korvel {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed; for an invalid sequence, the maximal subpart
  bool valid;
};

// Decodes one code point at `pos`. For an invalid sequence, `length` is the
// length of its maximal valid prefix (at least 1), so that the caller replaces
// exactly that prefix with one U+FFFD.
Decoded decode_one(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {0xFFFD, i, false};
    const unsigned char b = byte(pos + i);
    const unsigned char lo = (i == 1) ? lower : 0x80;
    const unsigned char hi = (i == 1) ? upper : 0xBF;
    if (b < lo || b > hi) return {0xFFFD, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_one(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_one(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += d.length;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length in bytes of the white-space code point at `pos`, or 0 when the code
// point there is not white space (or not valid).
std::size_t white_space_length(std::string_view text, std::size_t pos) {
  const Decoded d = decode_one(text, pos);
  return (d.valid && is_unicode_white_space(d.code_point)) ? d.length : 0;
}

std::size_t code_point_length(std::string_view text, std::size_t pos) {
  return decode_one(text, pos).length;
}

}  // namespace

std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size()) {
      const std::size_t ws = white_space_length(text, pos);
      if (ws == 0) break;
      pos += ws;
    }
    if (pos >= text.size()) break;
    const std::size_t start = pos;
    while (pos < text.size() && white_space_length(text, pos) == 0) {
      pos += code_point_length(text, pos);
    }
    pieces.push_back(text.substr(start, pos - start));
  }
  return pieces;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t ws = white_space_length(text, start);
    if (ws == 0) break;
    start += ws;
  }
  // Scan forward to find the end of the last non-white-space code point, so
  // that multi-byte white space at the end is recognised correctly.
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    const std::size_t ws = white_space_length(text, pos);
    if (ws != 0) {
      pos += ws;
    } else {
      pos += code_point_length(text, pos);
      end = pos;
    }
  }
  return text.substr(start, end - start);
}

}  // namespace korvel
