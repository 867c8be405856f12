#pragma once
// What the shell asks of its own process: environment variables, the path
// of its executable, its process id. Operations that depend on these take a
// HostEnv, so tests can hand in their own values; the default is the real
// process.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/result.h"

namespace korvel {

struct HostEnv {
  // The variable's value as the system holds it (on Windows converted to
  // UTF-8, WTF-8 for unpaired surrogates), or nothing when absent.
  std::function<std::optional<std::string>(std::string_view name)> get_env;
  // Path of the running executable.
  std::function<Result<std::string>()> current_exe_path;
};

// The real process: the platform's environment and executable path.
const HostEnv& process_host_env();

// A variable that is "set": present and valid Unicode text. A value that is
// not valid UTF-8 counts as missing.
std::optional<std::string> env_var_if_set(const HostEnv& env, std::string_view name);

// Removes white space (Unicode White_Space) from both ends.
std::string trim_white_space(std::string_view text);

// Platform implementations behind process_host_env().
std::optional<std::string> platform_get_env(std::string_view name);
Result<std::string> platform_current_exe_path();

// Process id of the running process.
std::uint32_t current_process_id();

}  // namespace korvel
