/*
 * Checks UTF-8 and repairs it for display. is_valid_utf8 and utf8_lossy both step through the
 * bytes with sequence_length; the first stops at an ill-formed spot, the second puts U+FFFD there
 * and goes on. The path helpers build on this and choose the repair that suits the platform's path
 * encoding.
 */
#include "korvel/text/utf8_text.h"

#include <cstddef>

#include "korvel/paths/path_rules.h"
#include "korvel/text/utf16_text.h"

namespace korvel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `pos`, or 0 when it is
// ill-formed; `consumed` then holds the length of the maximal ill-formed
// subpart to replace.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  // Starts at 1 so that utf8_lossy moves forward even on a bad lead byte.
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, high = 0x9F;  // no UTF-16 surrogates
  } else if (lead == 0xF0) {
    need = 3, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return 0;
    const unsigned char b = byte(pos + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return 0;
    // Counts the good prefix: E2 82 41 fails at the third byte with consumed at 2, so utf8_lossy
    // writes one U+FFFD and then reads 41 as "A". A sequence cut off by the end is treated the
    // same way.
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t len = sequence_length(bytes, pos, consumed);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t len = sequence_length(bytes, pos, consumed);
    if (len == 0) {
      out += kReplacement;
      pos += consumed;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string path_to_text(std::string_view path) {
  // Windows paths may carry encoded surrogates, which wtf8_lossy turns into one replacement each
  // instead of three.
  return kNativePathStyle == PathStyle::Windows ? wtf8_lossy(path) : utf8_lossy(path);
}

std::string quoted_for_message(std::string_view bytes) {
  return "'" + path_to_text(bytes) + "'";
}

}  // namespace korvel
