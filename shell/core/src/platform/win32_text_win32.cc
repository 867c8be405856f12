/*
 * Converts names between the system's UTF-16 and the shell's byte strings, and prepares long paths
 * for the W functions. wide_path starts with wide_name, so both refuse the same text. Short paths
 * and those already carrying a verbatim or device prefix pass through unchanged; the others are
 * made absolute first, because the system does not resolve relative parts behind the verbatim
 * prefix.
 */
#include "platform/win32_text.h"

#include "korvel/text/utf16_text.h"
#include "korvel/text/utf8_text.h"

namespace korvel::win32 {
namespace {

// CreateDirectoryW's limit (MAX_PATH less room for an 8.3 name) is the
// lowest of the classic limits; below it every function takes the path as is.
constexpr std::size_t kClassicPathLimit = 248;

// Views the same memory without copying, so the result is valid only as long as the buffer behind
// `wide`.
std::u16string_view as_u16(std::wstring_view wide) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return {reinterpret_cast<const char16_t*>(wide.data()), wide.size()};
}

bool starts_with(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string path_text(std::wstring_view wide) { return wtf8_from_utf16(as_u16(wide)); }

std::string text_lossy(std::wstring_view wide) { return utf8_from_utf16_lossy(as_u16(wide)); }

Result<std::wstring> wide_name(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    return fail_os(ERROR_INVALID_NAME, std::string(what) + " " + quoted_for_message(text) + " (the name holds a NUL byte)");
  }
  const std::optional<std::u16string> units = utf16_from_wtf8(text);
  if (!units) {
    return fail_os(ERROR_INVALID_NAME,
                   std::string(what) + " " + quoted_for_message(text) + " (the name is not valid Unicode text)");
  }
  return std::wstring(units->begin(), units->end());
}

Result<std::wstring> wide_path(std::string_view path, std::string_view what) {
  Result<std::wstring> wide = wide_name(path, what);
  if (!wide || wide->size() < kClassicPathLimit) return wide;
  if (starts_with(*wide, L"\\\\?\\") || starts_with(*wide, L"\\??\\") || starts_with(*wide, L"\\\\.\\")) return wide;
  std::wstring full(wide->size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) {
      const DWORD error = GetLastError();
      return fail_win32(error, std::string(what) + " " + quoted_for_message(path));
    }
    // On success n leaves out the NUL; when the buffer is too small, n is the size needed with it.
    // So a needed size of 640 enlarges the buffer to 640, and the next call returns 639 and fits.
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) return full;
  // substr(2) drops the two leading backslashes, as the UNC prefix brings its own.
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace korvel::win32
