#include <windows.h>

#include <string>

#include "korvel/platform/host_env.h"
#include "platform/win32_text.h"

namespace korvel {

std::optional<std::string> platform_get_env(std::string_view name) {
  // An empty name, or one with '=' in it, is never a variable of its own.
  if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
  Result<std::wstring> wide = win32::wide_name(name, "environment variable");
  if (!wide) return std::nullopt;
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // 0 is both "absent" and "set to the empty text"; only the error tells.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::path_text(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was short
  }
}

Result<std::string> platform_current_exe_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    const DWORD error = ::GetLastError();
    if (n == 0) return win32::fail_win32(error, "cannot determine the path of the running executable");
    if (n < buffer.size() && error != ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(n);
      return win32::path_text(buffer);
    }
    if (buffer.size() >= 32768) {
      return win32::fail_win32(ERROR_INSUFFICIENT_BUFFER, "cannot determine the path of the running executable");
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

}  // namespace korvel
