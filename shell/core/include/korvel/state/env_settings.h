#pragma once
// The panel service's settings file `.env` in the user-data root, as the
// shell reads it: UTF-8 text; a line feed ends a line and a carriage return
// before it is ignored; white space around a line is ignored; empty lines and
// lines that begin with "#" are skipped; a line with "=" is a setting, its
// name the text before the first "=" and its value the text after it, both
// trimmed; then all leading and trailing double quotes, and after them all
// leading and trailing single quotes, are removed from the value. The first
// line of a name wins; an empty value counts.

#include <optional>
#include <string>
#include <string_view>

#include "korvel/result.h"

namespace korvel {

// <user_data_root>/.env
std::string env_settings_path(std::string_view user_data_root);

// The file's text; a file that is not UTF-8 is an error like a missing one.
Result<std::string> read_env_settings_text(std::string_view path);

// The value of the first setting called exactly `name`, or nothing.
std::optional<std::string> find_env_setting(std::string_view text, std::string_view name);

}  // namespace korvel
