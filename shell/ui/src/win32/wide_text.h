/*
 * Converts text between the two encodings and turns system results into UTF-8 strings. Both
 * converters call the system twice, first to measure and then to fill a string of that size.
 * hresult_text and take_co_string pass through narrow and free the buffers that were allocated for
 * them.
 */
#pragma once
// UTF-8 and UTF-16 at the edge of the Win32 and WebView2 APIs.
#include <windows.h>
#include <objbase.h>

#include <string>
#include <string_view>

namespace korvel::ui::win32 {

inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  // With an explicit length the count leaves out a terminator: the two bytes of "é" give size 1.
  // Malformed UTF-8 becomes U+FFFD, since no flag asks for failure.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

// A string the callee allocated with CoTaskMemAlloc, taken over and freed.
inline std::string take_co_string(LPWSTR text) {
  if (!text) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

// "<what>: <system text> (0x8007...)" for an HRESULT.
inline std::string hresult_text(HRESULT hr, std::string_view what) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message = length ? narrow(std::wstring_view(buffer, length)) : std::string("unknown error");
  if (buffer) LocalFree(buffer);
  // System messages end in a line break, which would split the text before the code: "Access is
  // denied.\r\n" loses two characters.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  char code[16];
  wsprintfA(code, "0x%08lx", static_cast<unsigned long>(hr));
  return std::string(what) + ": " + message + " (" + code + ")";
}

}  // namespace korvel::ui::win32
