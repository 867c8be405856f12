#include "korvel/process/process_exists.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(ProcessExistsWin32, PidZeroIsNeverAProcess) { EXPECT_FALSE(korvel::process_exists(0)); }

TEST(ProcessExistsWin32, TasklistFindsTheCurrentProcess) {
  if (running_under_wine()) GTEST_SKIP() << "wine's tasklist is a stub that prints no tasks; runs on Windows only";
  EXPECT_TRUE(korvel::process_exists(::GetCurrentProcessId()));
}

TEST(ProcessExistsWin32, TasklistRunsAndAnUnusedPidIsAbsent) {
  // Process ids are multiples of 4 on Windows, so 4294967293 never names one;
  // under wine this also shows that tasklist starts and its output is read.
  EXPECT_FALSE(korvel::process_exists(4294967293u));
}

}  // namespace
