#include "korvel/platform/thread_name.h"

#include <windows.h>

#include <string>

namespace korvel {

// SetThreadDescription exists from Windows 10 1607 on; it is looked up at run
// time so the shell still starts where it is missing.
void name_current_thread(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  std::wstring wide(name.begin(), name.end());  // thread names are ASCII
  (void)set_description(::GetCurrentThread(), wide.c_str());
}

}  // namespace korvel
