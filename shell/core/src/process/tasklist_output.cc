/*
 * Looks for a process id in the text printed by tasklist. The output is made well-formed UTF-8,
 * cut into lines and split at Unicode white space; a line counts when its second token equals the
 * decimal id as a whole, so 12 does not match 123.
 */
#include "korvel/process/tasklist_output.h"

#include <string>
#include <vector>

#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

// White space as Unicode defines it (the White_Space property). The text is
// already well-formed UTF-8 here.
std::size_t white_space_length(std::string_view text, std::size_t pos) {
  // Needs pos < text.size(), since byte(0) is read unconditionally; later bytes are read only
  // after left is checked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char lead = byte(0);
  if (lead == ' ' || (lead >= 0x09 && lead <= 0x0D)) return 1;
  if (lead == 0xC2 && left >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (left < 3) return 0;
  // For example, E3 80 80 gives 0x3000, the ideographic space. The value means something only for
  // a three-byte lead, which the next line checks.
  const char32_t cp = ((lead & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  if ((lead & 0xF0) != 0xE0) return 0;
  const bool white = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                     cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return white ? 3 : 0;
}

std::vector<std::string_view> split_at_white_space(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, token_start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t white = white_space_length(line, pos);
    if (white == 0) {
      if (token_start == std::string_view::npos) token_start = pos;
      // One byte at a time is enough: continuation bytes (0x80 to 0xBF) never count as white
      // space, so no character is split.
      ++pos;
      continue;
    }
    if (token_start != std::string_view::npos) {
      tokens.push_back(line.substr(token_start, pos - token_start));
      token_start = std::string_view::npos;
    }
    pos += white;
  }
  if (token_start != std::string_view::npos) tokens.push_back(line.substr(token_start));
  return tokens;
}

}  // namespace

bool tasklist_output_lists_pid(std::string_view output, std::uint32_t pid) {
  // The tokens are views into this string, so it must outlive the loop.
  const std::string text = utf8_lossy(output);
  const std::string wanted = std::to_string(pid);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = (end == std::string_view::npos) ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto tokens = split_at_white_space(line);
    if (tokens.size() >= 2 && tokens[1] == wanted) return true;
  }
  return false;
}

}  // namespace korvel
