/*
 * Converts between UTF-16 and the 8-bit forms UTF-8 and WTF-8, where WTF-8 also has room for
 * unpaired surrogates. Both conversions from UTF-16 share walk_utf16 and differ in what they do
 * with an unpaired surrogate: one encodes it, the other replaces it. The way back goes through
 * decode_wtf8 and refuses ill-formed input, while wtf8_lossy repairs such input for display as
 * plain UTF-8.
 */
#include "korvel/text/utf16_text.h"

#include <cstddef>
#include <cstdint>

#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

// U+FFFD, the replacement character, in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool is_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Does not reject surrogates: 0xD800 takes the three-byte branch and becomes ED A0 80, which is
// what wtf8_from_utf16 relies on.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Walks UTF-16 and hands each code point, or each unpaired surrogate as it
// stands, to `emit`.
template <class Emit>
void walk_utf16(std::u16string_view units, Emit emit) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (is_high_surrogate(unit) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      emit(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00), false);
      // The low half is already used up; without this step it would be emitted again as unpaired.
      ++i;
    } else {
      emit(unit, is_surrogate(unit));
    }
  }
}

// Decodes one WTF-8 sequence at `pos`: a well-formed UTF-8 sequence or a
// three-byte encoded surrogate. Returns its length, or 0 when ill-formed.
std::size_t decode_wtf8(std::string_view s, std::size_t pos, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t need = 0;
  // Bounds for the first continuation byte only. The narrower ones shut out overlong forms (E0
  // below A0, F0 below 90) and values above U+10FFFF (F4 above 8F).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead == 0xE0) {
    need = 2, low = 0xA0, cp = lead & 0x0F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;  // 0xED included: encoded surrogates are WTF-8
  } else if (lead == 0xF0) {
    need = 3, low = 0x90, cp = lead & 0x07;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3, cp = lead & 0x07;
  } else if (lead == 0xF4) {
    need = 3, high = 0x8F, cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is ill-formed, and this check keeps the loop below
  // inside the string.
  if (pos + need >= s.size()) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(pos + k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

bool is_encoded_surrogate(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  return pos + 2 < s.size() && byte(pos) == 0xED && byte(pos + 1) >= 0xA0 && byte(pos + 1) <= 0xBF &&
         byte(pos + 2) >= 0x80 && byte(pos + 2) <= 0xBF;
}

}  // namespace

std::string wtf8_from_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  walk_utf16(units, [&](char32_t cp, bool) { append_utf8(out, cp); });
  return out;
}

std::string utf8_from_utf16_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  walk_utf16(units, [&](char32_t cp, bool unpaired) {
    if (unpaired) {
      out += kReplacement;
    } else {
      append_utf8(out, cp);
    }
  });
  return out;
}

// One ill-formed sequence makes the whole result empty (nullopt), whereas empty input gives an
// empty string.
std::optional<std::u16string> utf16_from_wtf8(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_wtf8(bytes, pos, cp);
    if (len == 0) return std::nullopt;
    if (cp >= 0x10000) {
      // Undoes the pairing of walk_utf16: 0x1F600 leaves 0xF600, which splits into 0x3D and 0x200,
      // hence D83D DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    pos += len;
  }
  return out;
}

// Gives one U+FFFD for each encoded surrogate. utf8_lossy alone would give three for ED A0 80, one
// per byte.
std::string wtf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // An encoded surrogate always starts a sequence (0xED is never a
  // continuation byte), so the text between two of them is replaced on its
  // own exactly as utf8_lossy would replace it within the whole.
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (is_encoded_surrogate(bytes, pos)) {
      out += utf8_lossy(bytes.substr(run_start, pos - run_start));
      out += kReplacement;
      pos += 3;
      run_start = pos;
    } else {
      ++pos;
    }
  }
  // The text after the last surrogate, or the whole input when there was none.
  out += utf8_lossy(bytes.substr(run_start));
  return out;
}

}  // namespace korvel
