#pragma once
// Names at the edge of the Win32 API, for the *_win32.cc files only: path
// text (WTF-8, see utf16_text.h) to the UTF-16 that the W functions take and
// back, and errors built from GetLastError().

#include <windows.h>

#include <string>
#include <string_view>

#include "korvel/result.h"

namespace korvel::win32 {

// UTF-16 from the system as path text (WTF-8, lossless).
std::string path_text(std::wstring_view wide);

// UTF-16 from the system as UTF-8 text (U+FFFD for unpaired surrogates).
std::string text_lossy(std::wstring_view wide);

// Path text or another name as UTF-16 for the system. Refuses, with
// ERROR_INVALID_NAME, text holding a NUL (it would cut the name short) and
// bytes that are not WTF-8 (they would name some other file). `what` names
// the operation for the error.
Result<std::wstring> wide_name(std::string_view text, std::string_view what);

// wide_name, and a path too long for the classic limit of 260 characters is
// made absolute and verbatim ("\\?\C:\...", "\\?\UNC\server\share\..."),
// which lifts the limit, as the system would have resolved it.
Result<std::wstring> wide_path(std::string_view path, std::string_view what);

// A Win32 error code as an error value: "<what>: <text> (os error N)".
// Callers read GetLastError() into a variable first, before building `what`
// (allocation may change the thread's last error).
inline std::unexpected<Error> fail_win32(DWORD code, std::string_view what) {
  return fail_os(static_cast<int>(code), what);
}

inline HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
inline std::intptr_t native_of(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

}  // namespace korvel::win32
