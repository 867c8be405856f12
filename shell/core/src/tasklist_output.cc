/*
 * Searches the text printed by tasklist for a process id, line by line, and stops at the first
 * match.
 */
#include "korvel/tasklist_output.h"

#include <string>

#include "korvel/utf8_text.h"

namespace korvel {

bool tasklist_output_lists_pid(std::string_view output, std::uint32_t pid) {
  const std::string text = decode_utf8_lossy(output);
  const std::string wanted = std::to_string(pid);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = (end == std::string_view::npos) ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto tokens = split_at_white_space(line);
    // With pid 42, "a.exe 42 Console" matches but "42 7 Console" does not: position matters.
    if (tokens.size() >= 2 && tokens[1] == wanted) return true;
  }
  return false;
}

}  // namespace korvel
