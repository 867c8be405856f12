/*
 * Answers environment, executable path and process id queries with POSIX calls and the /proc file
 * system.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "korvel/platform/host_env.h"

namespace korvel {

std::optional<std::string> platform_get_env(std::string_view name) {
  const std::string key(name);
  // getenv stops at the first NUL, so a name with one inside would silently look up the shorter
  // name before it.
  if (key.find('\0') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::string> platform_current_exe_path() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail_os(errno, "cannot determine the path of the running executable");
    // readlink does not report truncation, so a completely filled buffer may hold a cut path. Only
    // a shorter result is accepted; otherwise the buffer doubles, from 256 to 512 and so on.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace korvel
