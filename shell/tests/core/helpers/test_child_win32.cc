// A small Windows program that the Windows tests start as a child, to see
// from the outside what a started process received and how it ended.
//   korvel_test_child args ARG...      each argument on a line of its own, in brackets
//   korvel_test_child env NAME...      NAME=value (or "NAME unset") per name, the
//                                      working folder, and one line on standard error
//   korvel_test_child exit CODE        ends with CODE (decimal or 0x...)
//   korvel_test_child sleep MS         sleeps, then ends with 0
//   korvel_test_child write FILE TEXT MS
//                                      writes TEXT (UTF-8) to FILE, then sleeps MS and
//                                      ends with 0 (a stand-in update helper's acknowledgement)
//   korvel_test_child hold-mutex NAME  creates the named mutex, tells whether it
//                                      already existed ("held" / "exists"), then waits
//   korvel_test_child spawn ends_with_shell|outlives_shell PROGRAM [ARG...]
//                                      stands in for a shell: starts PROGRAM as a child
//                                      of that lifetime, prints its process id, waits
//   korvel_test_child launch PROGRAM [ARG...]
//                                      stands in for the runtime launcher: starts PROGRAM
//                                      with a plain CreateProcessW (no job of its own, as
//                                      an interpreter's process module does), handing it
//                                      the standard handles, prints its process id, waits
// Output goes straight to the standard handles (no C runtime text mode), so
// the tests see exactly the bytes written.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "korvel/process/child_process.h"
#include "korvel/text/utf16_text.h"

namespace {

std::string utf8(const wchar_t* text) {
  const std::wstring_view view(text);
  return korvel::wtf8_from_utf16(std::u16string(view.begin(), view.end()));
}

void put(DWORD stream, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) put(STD_OUTPUT_HANDLE, "[" + utf8(argv[i]) + "]\n");
    return 0;
  }
  if (mode == L"env") {
    for (int i = 2; i < argc; ++i) {
      wchar_t value[4096];
      const DWORD n = ::GetEnvironmentVariableW(argv[i], value, 4096);
      put(STD_OUTPUT_HANDLE, utf8(argv[i]) + (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND
                                                  ? std::string(" unset")
                                                  : "=" + utf8(value)) + "\n");
    }
    wchar_t folder[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, folder);
    put(STD_OUTPUT_HANDLE, "cwd=" + utf8(folder) + "\n");
    put(STD_ERROR_HANDLE, "to standard error\n");
    return 0;
  }
  if (mode == L"exit" && argc == 3) {
    ::ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
  }
  if (mode == L"sleep" && argc == 3) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == L"write" && argc == 5) {
    const HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    const std::string text = utf8(argv[3]);
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)));
    return 0;
  }
  if (mode == L"hold-mutex" && argc == 3) {
    const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, argv[2]);
    const DWORD error = ::GetLastError();
    put(STD_OUTPUT_HANDLE, mutex == nullptr ? "failed\n" : error == ERROR_ALREADY_EXISTS ? "exists\n" : "held\n");
    ::Sleep(INFINITE);
  }
  if (mode == L"spawn" && argc >= 4) {
    korvel::ProcessSpec spec;
    spec.detached = std::wstring(argv[2]) == L"outlives_shell";
    spec.program = utf8(argv[3]);
    for (int i = 4; i < argc; ++i) spec.arguments.push_back(utf8(argv[i]));
    korvel::Result<korvel::ChildProcess> started = korvel::start_child_process(spec);
    if (!started) {
      put(STD_ERROR_HANDLE, started.error().message + "\n");
      return 1;
    }
    put(STD_OUTPUT_HANDLE, std::to_string(started->id()) + "\n");
    new korvel::ChildProcess(std::move(*started));  // kept for the life of this stand-in shell
    ::Sleep(INFINITE);
  }
  if (mode == L"launch" && argc >= 3) {
    std::wstring command_line = L"\"" + std::wstring(argv[2]) + L"\"";
    for (int i = 3; i < argc; ++i) command_line += L" \"" + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(argv[2], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &started)) {
      put(STD_ERROR_HANDLE, "launch failed: " + std::to_string(::GetLastError()) + "\n");
      return 1;
    }
    put(STD_OUTPUT_HANDLE, std::to_string(started.dwProcessId) + "\n");
    ::CloseHandle(started.hThread);
    ::Sleep(INFINITE);
  }
  return 2;
}
