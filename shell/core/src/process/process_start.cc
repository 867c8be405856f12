/*
 * Sets a child's environment variable, first dropping earlier entries whose name matches exactly,
 * letter case included.
 */
#include "korvel/process/process_start.h"

#include <algorithm>

namespace korvel {

void ProcessSpec::set_env(std::string_view name, std::string_view value) {
  std::erase_if(extra_env, [&](const auto& entry) { return entry.first == name; });
  extra_env.emplace_back(std::string(name), std::string(value));
}

}  // namespace korvel
