// The program's resources, read from the built korvel_operator.exe (beside
// the test folder's parent): the icon, the version information of the
// project's version, the application manifest and the windowed subsystem.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Checks the built program as a file on disk, without starting it. The one test reads it in three
// ways: mapped as data for the icon and manifest, through the version API for the version block,
// and as raw bytes for the PE headers. The program is found from the test's own path by cutting
// the file name and then its folder, so a test at C:\b\tests\t.exe expects
// C:\b\korvel_operator.exe.
std::wstring operator_exe() {
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring path(own);
  path = path.substr(0, path.find_last_of(L"\\/"));  // shell\tests
  path = path.substr(0, path.find_last_of(L"\\/"));  // shell
  return path + L"\\korvel_operator.exe";
}

// The text is copied by pointer and size, since a resource has no terminating zero to rely on, and
// the copy stays valid after the module is freed. A resource that is not found gives an empty
// string, so every manifest search below then fails.
std::string resource_text(HMODULE module, LPCWSTR type, LPCWSTR name) {
  HRSRC found = FindResourceW(module, name, type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const auto* data = static_cast<const char*>(LockResource(loaded));
  return data ? std::string(data, SizeofResource(module, found)) : std::string();
}

TEST(OperatorResources, CarryIconVersionAndManifest) {
  const std::wstring exe = operator_exe();
  // Mapped as data only: no code of the program runs, yet resource lookups work on the handle.
  HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_TRUE(module) << "cannot open korvel_operator.exe, error " << GetLastError();

  EXPECT_TRUE(FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON)) << "application icon";

  const std::string manifest = resource_text(module, RT_MANIFEST, MAKEINTRESOURCEW(1));
  for (const char* setting : {"<longPathAware", ">true</longPathAware>", "PerMonitorV2", "<activeCodePage",
                              ">UTF-8</activeCodePage>", "Microsoft.Windows.Common-Controls", "version=\"6.0.0.0\"",
                              "asInvoker"}) {
    EXPECT_NE(manifest.find(setting), std::string::npos) << setting << " missing from\n" << manifest;
  }
  FreeLibrary(module);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  // Both results of VerQueryValueW, fixed and text, point into this buffer, so it must outlive
  // them.
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // Each 32-bit half packs two 16-bit parts: version 1.2.3 has 0x00010002 in MS and 3 in the high
  // word of LS.
  EXPECT_EQ(HIWORD(fixed->dwProductVersionMS), KORVEL_VERSION_MAJOR);
  EXPECT_EQ(LOWORD(fixed->dwProductVersionMS), KORVEL_VERSION_MINOR);
  EXPECT_EQ(HIWORD(fixed->dwProductVersionLS), KORVEL_VERSION_PATCH);
  wchar_t* text = nullptr;
  // Strings are looked up by the language and code page key of their table, so a table compiled
  // under another key fails here even if its text is right.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\080404B0\\ProductVersion",
                             reinterpret_cast<void**>(&text), &length));
  // The empty wide literal in front turns the narrow version macro into a wide string by
  // concatenation.
  EXPECT_STREQ(text, L"" KORVEL_VERSION_TEXT);
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\080404B0\\ProductName", reinterpret_cast<void**>(&text),
                             &length));
  EXPECT_STREQ(text, L"Tarnbo");

  // The windowed subsystem: no console window when a user starts it.
  std::ifstream file(std::filesystem::path(exe), std::ios::binary);
  IMAGE_DOS_HEADER dos{};
  file.read(reinterpret_cast<char*>(&dos), sizeof(dos));
  // The NT headers have no fixed place; the DOS header at offset 0 holds their file offset.
  file.seekg(dos.e_lfanew);
  IMAGE_NT_HEADERS64 nt{};
  file.read(reinterpret_cast<char*>(&nt), sizeof(nt));
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
