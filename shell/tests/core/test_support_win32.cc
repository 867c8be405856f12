/*
 * Converts the tests' WTF-8 path text to and from the wide strings Windows takes, makes scratch
 * folders, and reports on the running process and its host.
 */
#include <windows.h>

#include <cstdlib>
#include <random>

#include "korvel/text/utf16_text.h"
#include "test_support.h"

namespace korvel::testing {

std::filesystem::path fs_path(std::string_view path_text) {
  const std::optional<std::u16string> wide = utf16_from_wtf8(path_text);
  if (!wide) std::abort();  // tests only build valid names
  return std::filesystem::path(std::wstring(wide->begin(), wide->end()));
}

std::string make_scratch_folder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  // A result above MAX_PATH is the size the buffer would need, not a length written.
  if (n == 0 || n > MAX_PATH) std::abort();
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring folder = std::wstring(temp, n) + L"korvel-test-" + std::to_wstring(random() % 1000000000);
    if (::CreateDirectoryW(folder.c_str(), nullptr)) {
      const std::u16string units(folder.begin(), folder.end());
      return wtf8_from_utf16(units);
    }
    // Only a name already taken earns another attempt; other errors end in the abort below.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  std::abort();
}

bool running_under_wine() {
  // Wine's ntdll exports this function and Windows' own does not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string test_child_program() {
  wchar_t own[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, own, 32768);
  std::wstring folder(own, n);
  // Keeps the separator itself; without one, npos + 1 is 0 and the folder becomes empty.
  folder.resize(folder.find_last_of(L"\\/") + 1);
  folder += L"korvel_test_child.exe";
  return wtf8_from_utf16(std::u16string(folder.begin(), folder.end()));
}

std::uint32_t os_process_id() { return ::GetCurrentProcessId(); }

}  // namespace korvel::testing
