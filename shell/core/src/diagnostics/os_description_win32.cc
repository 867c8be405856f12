/*
 * Builds a one-line description of Windows, such as "Windows 10.0.19045 (x86_64)", from the
 * version numbers ntdll reports and the processor type.
 */
#include <windows.h>

#include "korvel/diagnostics/bundle.h"

namespace korvel {

namespace {
using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
}

// RtlGetVersion tells the real version (GetVersionEx answers what the
// program's manifest declares).
std::string os_description() {
  OSVERSIONINFOW info{};
  // The call reads this size to learn which structure it was given, so it must be set first.
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get_version = ntdll ? reinterpret_cast<RtlGetVersionFunction>(
                                 reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                           : nullptr;
  if (!get_version || get_version(&info) != 0) return "Windows (version unknown)";
  SYSTEM_INFO system{};
  // The native variant reports the machine's own processor even when a 32-bit program runs on
  // 64-bit Windows.
  GetNativeSystemInfo(&system);
  const char* machine = system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "x86_64"
                        : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "arm64"
                                                                                        : "x86";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber) + " (" + machine + ")";
}

}  // namespace korvel
