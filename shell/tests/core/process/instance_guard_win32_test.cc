// The single-instance guard on Windows: the named mutex and its three
// outcomes, also against another process.
#include "korvel/process/instance_guard.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "korvel/text/utf16_text.h"
#include "test_support.h"

namespace korvel {
namespace {

// Copying the units one by one keeps the text intact because wchar_t is 16 bits wide on Windows.
// Text with no UTF-16 form gives an empty string, not a failure here.
std::wstring wide(std::string_view text) {
  const std::optional<std::u16string> units = utf16_from_wtf8(text);
  return units ? std::wstring(units->begin(), units->end()) : std::wstring();
}

// A name of this test run's own, so that runs never meet.
std::string unique_name(std::string_view what) {
  // The process id separates test runs; `what` separates the tests within one run, which share
  // that id.
  return "Local\\KorvelTest-" + std::string(what) + "-" + std::to_string(::GetCurrentProcessId());
}

// Another process holding the mutex `name` until it is ended.
class MutexHolder {
 public:
  // Returns only once the child has written something or closed its end of the pipe, so the caller
  // can act on the answer at once. If the pipe or the process cannot be created, the answer stays
  // empty and the caller's comparison fails.
  explicit MutexHolder(const std::string& name) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return;
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    // The program path is quoted because it may contain spaces. The name is not, so it must have
    // none. CreateProcessW may write into the command line, hence a string of its own and not a
    // literal.
    std::wstring command = L"\"" + wide(testing::test_child_program()) + L"\" hold-mutex " + wide(name);
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &process_)) {
      ::CloseHandle(process_.hThread);
      ::CloseHandle(write_end);
      // With the parent's write end closed above, a child that exits without writing breaks the
      // pipe and ReadFile returns; otherwise it would block forever.
      char buffer[16] = {};
      DWORD got = 0;
      ::ReadFile(read_end, buffer, sizeof buffer - 1, &got, nullptr);
      answer_.assign(buffer, got);
    } else {
      ::CloseHandle(write_end);
    }
    ::CloseHandle(read_end);
  }
  ~MutexHolder() { end(); }
  // TerminateProcess only starts the ending. The wait makes sure that the child's handles, and
  // with them its hold on the mutex, are gone on return. The cleared handle lets the destructor
  // call this again after an explicit call.
  void end() {
    if (process_.hProcess == nullptr) return;
    ::TerminateProcess(process_.hProcess, 1);
    ::WaitForSingleObject(process_.hProcess, INFINITE);
    ::CloseHandle(process_.hProcess);
    process_.hProcess = nullptr;
  }
  const std::string& answer() const { return answer_; }

 private:
  // Zeroed, so that a null hProcess means no child was started.
  PROCESS_INFORMATION process_{};
  std::string answer_;
};

TEST(InstanceGuardWin32, TheSessionsNamedMutex) {
  EXPECT_EQ(desktop_instance_guard_name(), "Local\\KorvelOperatorSupervisor-v1");
}

TEST(InstanceGuardWin32, SecondCreateAnswers183AndTheOwnerKeepsIt) {
  const std::string name = unique_name("same-process");
  InstanceGuardAttempt first = acquire_instance_guard(name);
  ASSERT_EQ(first.outcome, InstanceGuardOutcome::acquired) << first.error;
  ASSERT_TRUE(first.guard);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(first.guard->native_handle()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "a child must never keep the guard alive";

  // What the guard reads: the system's own answer to a second create.
  const HANDLE again = ::CreateMutexW(nullptr, FALSE, wide(name).c_str());
  // 183 is ERROR_ALREADY_EXISTS. The create still returns a handle to the same mutex, and that
  // handle must be closed or the mutex would outlive the owner's reset below.
  EXPECT_EQ(::GetLastError(), 183u);
  ::CloseHandle(again);

  InstanceGuardAttempt second = acquire_instance_guard(name);
  EXPECT_EQ(second.outcome, InstanceGuardOutcome::held_elsewhere);
  EXPECT_FALSE(second.guard);
  EXPECT_EQ(second.error, "");

  first.guard.reset();  // the owner ends: the mutex goes with its last handle
  // `second` is still in scope, so this also shows that a refused attempt keeps no handle open.
  EXPECT_EQ(acquire_instance_guard(name).outcome, InstanceGuardOutcome::acquired);
}

TEST(InstanceGuardWin32, HeldByAnotherProcessUntilItEnds) {
  const std::string name = unique_name("other-process");
  MutexHolder holder(name);
  ASSERT_EQ(holder.answer(), "held\n");
  EXPECT_EQ(acquire_instance_guard(name).outcome, InstanceGuardOutcome::held_elsewhere);
  holder.end();
  // Kept in a variable because its guard must live on while `late` looks for the mutex.
  InstanceGuardAttempt after = acquire_instance_guard(name);
  EXPECT_EQ(after.outcome, InstanceGuardOutcome::acquired) << after.error;

  // And the other way round: the owner here, the other process finds it.
  MutexHolder late(name);
  EXPECT_EQ(late.answer(), "exists\n");
}

TEST(InstanceGuardWin32, UnavailableCarriesTheSystemsText) {
  struct Case {
    std::string name, text;
  };
  // The explicit length 17 keeps the embedded NUL: 12 characters before it, the NUL itself and 4
  // after. Without the length the string would end after 12.
  const std::vector<Case> cases = {
      {"NoSuchNamespace\\KorvelTest", "cannot create mutex 'NoSuchNamespace\\KorvelTest': "},
      {std::string("Local\\Korvel\0Test", 17), "NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const InstanceGuardAttempt attempt = acquire_instance_guard(c.name);
    EXPECT_EQ(attempt.outcome, InstanceGuardOutcome::unavailable);
    EXPECT_FALSE(attempt.guard);
    EXPECT_NE(attempt.error.find(c.text), std::string::npos) << attempt.error;
    // Expected for the name with the NUL byte as well, so both failures must end in the same form.
    EXPECT_NE(attempt.error.find("(os error "), std::string::npos) << attempt.error;
  }
}

}  // namespace
}  // namespace korvel
