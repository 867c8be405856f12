/*
 * Fetches the system's message for a Windows error code as UTF-8, and reads the calling thread's
 * last error.
 */
#include <windows.h>

#include <string>

#include "korvel/result.h"
#include "platform/win32_text.h"

namespace korvel {

std::string os_error_text(int os_code) {
  wchar_t* buffer = nullptr;
  // Language 0: the user's own language, as the system shows its messages.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(os_code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Unknown error";
  std::wstring_view text(buffer, length);
  // System messages usually end in CR LF, which would split the line where os_error appends the
  // code.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  // `text` only views the buffer that FormatMessageW allocated, so the conversion must come before
  // LocalFree.
  std::string utf8 = win32::text_lossy(text);
  ::LocalFree(buffer);
  return utf8;
}

int last_os_error() { return static_cast<int>(::GetLastError()); }

}  // namespace korvel
