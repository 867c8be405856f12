/*
 * Path text goes to std::filesystem byte for byte here, and the scratch folder and process facts
 * come from system calls.
 */
#include <unistd.h>

#include <cstdlib>

#include "test_support.h"

namespace korvel::testing {

std::filesystem::path fs_path(std::string_view path_text) { return std::filesystem::path(std::string(path_text)); }

std::string make_scratch_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string();
  // mkdtemp replaces the X's inside the buffer, so the string then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::uint32_t os_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool running_under_wine() { return false; }

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace korvel::testing
