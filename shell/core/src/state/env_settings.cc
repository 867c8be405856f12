/*
 * Loads a file of name=value lines and looks up single names in its text. Reading and searching
 * are separate, so one loaded text can serve several lookups.
 */
#include "korvel/state/env_settings.h"

#include "korvel/paths/desktop_layout.h"
#include "korvel/platform/file_read.h"
#include "korvel/platform/host_env.h"
#include "korvel/paths/path_rules.h"
#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

std::string_view trim_all(std::string_view text, char quote) {
  // Text made up only of the quote character gives an empty view. Past that test at least one
  // other character exists, so find_last_not_of cannot fail.
  const std::size_t first = text.find_first_not_of(quote);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(quote) - first + 1);
}

}  // namespace

std::string env_settings_path(std::string_view user_data_root) { return user_data_layout(user_data_root).env_file(); }

Result<std::string> read_env_settings_text(std::string_view path) {
  Result<std::string> bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return fail(quoted_for_message(path) + " is not UTF-8 text");
  return bytes;
}

// The first matching line wins and later duplicates are ignored. The split is at the first equals
// sign, so A=b=c yields b=c. A line A= yields an empty string, not nullopt.
std::optional<std::string> find_env_setting(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);

    const std::string line = trim_white_space(raw);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (trim_white_space(std::string_view(line).substr(0, equals)) != name) continue;
    const std::string value = trim_white_space(std::string_view(line).substr(equals + 1));
    // Double quotes go first, then single ones: "'x'" becomes x, but '"x"' keeps its double
    // quotes.
    return std::string(trim_all(trim_all(value, '"'), '\''));
  }
  return std::nullopt;
}

}  // namespace korvel
