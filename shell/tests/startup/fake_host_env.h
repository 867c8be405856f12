/*
 * Builds a HostEnv that answers variable lookups from a map and gives a fixed executable path, so
 * results do not depend on the machine that runs the test.
 */
#pragma once
// A process environment with the given variables only.
#include <map>
#include <optional>
#include <string>

#include "korvel/host_env.h"

namespace korvel::testing {

inline HostEnv env_with(std::map<std::string, std::string, std::less<>> variables) {
  HostEnv env;
  // The lambda owns the map, so the returned environment stays usable after the caller's map is
  // gone. The std::less<> comparator lets find() take the string_view without making a string.
  env.get_env = [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  env.current_exe_path = [] { return Result<std::string>("/opt/tarnbo/korvel_operator"); };
  return env;
}

}  // namespace korvel::testing
