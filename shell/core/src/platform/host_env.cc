/*
 * Looks up environment variables through the functions held in a HostEnv and trims Unicode white
 * space from text. Both operations check for valid UTF-8 first: a variable with a malformed value
 * counts as unset, while malformed text comes back untrimmed. The trimming depends on that check,
 * because its decoding helpers test neither bounds nor byte patterns.
 */
#include "korvel/platform/host_env.h"

#include <cstdint>

#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point ending at `end` (exclusive) of well-formed UTF-8;
// `start` receives where it begins.
char32_t decode_before(std::string_view s, std::size_t end, std::size_t& start) {
  // Continuation bytes look like 10xxxxxx, so stepping back over them ends at the lead byte. For
  // E3 80 80 with `end` 3, `start` goes from 2 to 0 and the three bytes give U+3000.
  start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + start;
  const std::size_t len = end - start;
  if (len == 1) return p[0];
  if (len == 2) return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  if (len == 3) return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  return ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// Expects a lead byte; a continuation byte such as 0x80 would wrongly count as the start of a
// pair.
std::size_t sequence_size(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

const HostEnv& process_host_env() {
  static const HostEnv env{platform_get_env, platform_current_exe_path};
  return env;
}

std::optional<std::string> env_var_if_set(const HostEnv& env, std::string_view name) {
  std::optional<std::string> value = env.get_env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string trim_white_space(std::string_view text) {
  if (!is_valid_utf8(text)) return std::string(text);
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = sequence_size(static_cast<unsigned char>(text[begin]));
    std::size_t start = 0;
    if (!is_white_space(decode_before(text, begin + len, start))) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Stopping at `begin` makes text of nothing but white space come out empty.
  while (end > begin) {
    std::size_t start = 0;
    if (!is_white_space(decode_before(text, end, start))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace korvel
