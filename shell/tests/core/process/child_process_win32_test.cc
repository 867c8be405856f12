// Child processes on Windows, started for real (under wine here): the log
// handles, the environment block, arguments, working folder, exit codes
// (STILL_ACTIVE included), termination, and the job that ties a child to
// the shell's lifetime.
#include "korvel/process/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "korvel/supervision/panel_env.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/state/state_files.h"
#include "korvel/text/utf16_text.h"
#include "test_support.h"

namespace korvel {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Goes through UTF-16 units, which fit wchar_t one to one on Windows. Text that cannot be
// converted gives an empty string.
std::wstring wide(std::string_view text) {
  const std::optional<std::u16string> units = utf16_from_wtf8(text);
  return units ? std::wstring(units->begin(), units->end()) : std::wstring();
}

// Describes a run of the test child program. The first argument selects what it does ("env",
// "args", "exit", "sleep", "spawn", "launch"), the others belong to that mode.
ProcessSpec child(std::vector<std::string> arguments) {
  ProcessSpec spec;
  spec.program = testing::test_child_program();
  spec.arguments = std::move(arguments);
  return spec;
}

// Records failures with EXPECT, since ASSERT cannot leave a function that returns a value, and
// then hands back a default ExitStatus.
ExitStatus run_to_end(const ProcessSpec& spec) {
  Result<ChildProcess> started = start_child_process(spec);
  EXPECT_TRUE(started) << (started ? "" : started.error().message);
  if (!started) return {};
  Result<ExitStatus> status = started->wait();
  EXPECT_TRUE(status);
  return status.value_or(ExitStatus{});
}

// Standard output to an append handle of `log`, standard error to its duplicate.
void give_output_to(ProcessSpec& spec, const std::string& log) {
  Result<FileHandle> handle = open_for_append(log);
  ASSERT_TRUE(handle) << handle.error().message;
  Result<FileHandle> duplicate = duplicate_handle(*handle);
  ASSERT_TRUE(duplicate);
  // Both handles now belong to the spec. The duplicate was made first because this move empties
  // `handle`.
  spec.stdout_handle = std::move(*handle);
  spec.stderr_handle = std::move(*duplicate);
}

// Sets process environment variables for one test and restores them.
class EnvOverride {
 public:
  // A null `value` removes the variable. The old value is saved only the first time a name is set,
  // so setting it again does not overwrite what the destructor must restore.
  void set(const std::wstring& name, const wchar_t* value) {
    if (!saved_.contains(name)) {
      // Windows limits a variable to 32767 characters, so this holds any value with its
      // terminator.
      wchar_t old[32768];
      const DWORD n = ::GetEnvironmentVariableW(name.c_str(), old, 32768);
      saved_[name] = n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                                           : std::optional<std::wstring>(old);
    }
    ::SetEnvironmentVariableW(name.c_str(), value);
  }
  // Runs on early returns from a failed ASSERT as well, so later tests see the old environment. A
  // saved nullopt becomes a null pointer, which deletes the variable again.
  ~EnvOverride() {
    for (const auto& [name, value] : saved_) ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  // Old values by name; nullopt stands for a variable that did not exist.
  std::map<std::wstring, std::optional<std::wstring>> saved_;
};

// Polls every 20 ms until the condition holds or the limit has passed. The condition may be called
// many times, so it must bear repeating.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

// A process handle is signalled once its process has ended, so a wait of zero that times out means
// it still runs. This avoids the exit code, where 259 would be ambiguous. An id that cannot be
// opened counts as ended.
bool process_alive(DWORD id) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return false;
  const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return alive;
}

TEST(ChildProcessWin32, PanelEnvironmentAndOutputInTheSupervisorLog) {
  ScratchDir dir;
  const std::string data = dir / "\xE7\x94\xA8\xE6\x88\xB7\xE6\x95\xB0\xE6\x8D\xAE";  // 用户数据
  const std::string work = dir / "work folder";
  ASSERT_TRUE(create_directories(work));
  ASSERT_TRUE(append_supervisor_log(data, "earlier line"));

  // The child prints these variables in the order they are named, then its folder, then one line
  // to standard error, and the expected output below follows that order.
  ProcessSpec spec = child({"env", "KORVEL_APP_MODE", "KORVEL_USER_DATA_DIR", "KORVEL_DAEMON", "PYTHONUNBUFFERED",
                            "PYTHONIOENCODING", "PYTHONUTF8"});
  spec.working_dir = work;
  configure_panel_env(spec, data);
  ASSERT_TRUE(configure_panel_logging(spec, data));
  EXPECT_EQ(exit_status_text(run_to_end(spec)), "exit code: 0");

  const std::string log = read_file(supervisor_log_path(data));
  const std::string child_output = "KORVEL_APP_MODE=desktop\nKORVEL_USER_DATA_DIR=" + data +
                                   "\nKORVEL_DAEMON=1\nPYTHONUNBUFFERED=1\nPYTHONIOENCODING=utf-8\nPYTHONUTF8=1\n"
                                   "cwd=" + work + "\nto standard error\n";
  // Guards the subtraction in the next check: with a shorter log it would wrap around and substr
  // would throw.
  ASSERT_GE(log.size(), child_output.size());
  // Only the tail is compared, because the entries before it begin with a bracketed part that is
  // not fixed here.
  EXPECT_EQ(log.substr(log.size() - child_output.size()), child_output) << log;
  // The earlier entry must survive, followed by an empty line and the opening bracket of the next
  // one.
  EXPECT_NE(log.find("] earlier line\n\n["), std::string::npos) << log;
  // The starting line must stand directly before the child's first output, which shows that it was
  // written before the child started.
  EXPECT_NE(log.find("] starting panel runtime\nKORVEL_APP_MODE="), std::string::npos) << log;
}

TEST(ChildProcessWin32, ExtraVariablesReplaceInheritedOnesWhateverTheirCase) {
  ScratchDir dir;
  EnvOverride env;
  // Windows ignores case in variable names, so this is the same variable as KORVEL_OVERRIDE in the
  // spec, and the spec's value has to win.
  env.set(L"Korvel_Override", L"from the shell");
  env.set(L"KORVEL_INHERITED", L"kept");
  ProcessSpec spec = child({"env", "KORVEL_OVERRIDE", "KORVEL_INHERITED", "KORVEL_LATER", "KORVEL_NEW"});
  // `korvel_later` and `KORVEL_LATER` are one variable as well: the entry given last decides, so
  // the child sees "last".
  spec.extra_env = {{"KORVEL_OVERRIDE", "from the spec"}, {"korvel_later", "first"}, {"KORVEL_LATER", "last"},
                    {"KORVEL_NEW", "\xE5\x80\xBC"}};
  give_output_to(spec, dir / "out.log");
  EXPECT_EQ(exit_status_text(run_to_end(spec)), "exit code: 0");
  const std::string out = read_file(dir / "out.log");
  // Cut before "cwd=", since the folder is of no interest here.
  EXPECT_EQ(out.substr(0, out.find("cwd=")),
            "KORVEL_OVERRIDE=from the spec\nKORVEL_INHERITED=kept\nKORVEL_LATER=last\nKORVEL_NEW=\xE5\x80\xBC\n");
}

// Windows hands a new process one command line, not a list, so every argument has to be quoted in
// such a way that the child splits it back into the same pieces.
TEST(ChildProcessWin32, ArgumentsArriveExactlyAsGiven) {
  ScratchDir dir;
  // The hard cases are spaces, the empty string, and backslashes before a quote. `C:\Program
  // Files\x\` needs quotes for its space, so its last backslash must be doubled or it would escape
  // the closing quote. The two backslashes before the quote in `back\\"slash` become five: each
  // doubled, plus one to escape the quote.
  const std::vector<std::string> arguments = {
      "plain", "two words", "", "quote\"inside", "trailing\\", "C:\\Program Files\\x\\",
      "back\\\\\"slash", "tab\there", "\xE6\x9B\xB4\xE6\x96\xB0", "-RequestPath"};
  std::vector<std::string> with_mode = {"args"};
  with_mode.insert(with_mode.end(), arguments.begin(), arguments.end());
  ProcessSpec spec = child(with_mode);
  give_output_to(spec, dir / "out.log");
  EXPECT_EQ(exit_status_text(run_to_end(spec)), "exit code: 0");
  std::string expected;
  // The brackets make an empty argument visible as "[]" and show stray spaces at either end.
  for (const std::string& argument : arguments) expected += "[" + argument + "]\n";
  EXPECT_EQ(read_file(dir / "out.log"), expected);
}

TEST(ChildProcessWin32, ExitCodesAndTheirTexts) {
  struct Row {
    const char* code;
    const char* text;
  };
  // 259 is also the value GetExitCodeProcess reports for a process that still runs, so that code
  // alone cannot tell the two apart.
  const Row rows[] = {
      {"0", "exit code: 0"},
      {"3", "exit code: 3"},
      {"259", "exit code: 259"},  // STILL_ACTIVE as a real exit code
      {"0xC0000005", "exit code: 0xc0000005"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    Result<ChildProcess> started = start_child_process(child({"exit", row.code}));
    ASSERT_TRUE(started) << started.error().message;
    // Asked without waiting until it answers: a code of 259 must not read as
    // "still running" for ever.
    std::optional<ExitStatus> status;
    ASSERT_TRUE(eventually(
        [&] {
          Result<std::optional<ExitStatus>> asked = started->try_wait();
          EXPECT_TRUE(asked);
          if (asked && *asked) status = **asked;
          return status.has_value();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(exit_status_text(*status), row.text);
    // Waiting after try_wait has seen the end must return at once with the same status.
    EXPECT_EQ(started->wait(), *status);
  }
}

TEST(ChildProcessWin32, AskingWithoutWaitingThenTerminating) {
  Result<ChildProcess> started = start_child_process(child({"sleep", "30000"}));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(process_alive(started->id()));
  Result<std::optional<ExitStatus>> running = started->try_wait();
  ASSERT_TRUE(running);
  // Asking succeeded but the inner optional is empty: the child is still running.
  EXPECT_FALSE(running->has_value());

  ASSERT_TRUE(started->terminate());
  Result<ExitStatus> ended = started->wait();
  ASSERT_TRUE(ended);
  // Windows has no signals, so a terminated child shows up as an ordinary exit code, here 1.
  EXPECT_EQ(exit_status_text(*ended), "exit code: 1");
  Result<std::optional<ExitStatus>> again = started->try_wait();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, *ended);
  EXPECT_TRUE(started->terminate()) << "an ended child counts as terminated";
}

// The name has neither folder nor extension, so the start has to find `cmd.exe` by itself.
TEST(ChildProcessWin32, BareProgramNamesAreFoundInTheSystemFolders) {
  ProcessSpec spec;
  spec.program = "cmd";
  spec.arguments = {"/c", "exit 7"};
  EXPECT_EQ(exit_status_text(run_to_end(spec)), "exit code: 7");
}

TEST(ChildProcessWin32, AProgramPlantedInTheCurrentFolderIsNotRun) {
  ScratchDir dir;
  // A working program under a bare name, in the shell's current folder only.
  ASSERT_TRUE(::CopyFileW(wide(testing::test_child_program()).c_str(),
                          wide(dir / "korvel_planted_program.exe").c_str(), FALSE));
  wchar_t previous[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, previous);
  // The current folder belongs to the whole process. It is put back straight after the start and
  // before any check that could leave the test, so that later tests do not run from a scratch
  // folder.
  ASSERT_TRUE(::SetCurrentDirectoryW(wide(dir.path()).c_str()));
  ProcessSpec spec;
  spec.program = "korvel_planted_program";
  spec.arguments = {"exit", "0"};
  Result<ChildProcess> planted = start_child_process(spec);
  ::SetCurrentDirectoryW(previous);
  ASSERT_FALSE(planted);
  // The planted copy must look just like a program that does not exist.
  EXPECT_EQ(planted.error().os_code, ERROR_FILE_NOT_FOUND) << planted.error().message;
  // Named with its folder it runs.
  spec.program = dir / "korvel_planted_program.exe";
  // The counterpart to the refusal: the copy does run, so it was the lookup by bare name that
  // failed and not the file.
  EXPECT_EQ(exit_status_text(run_to_end(spec)), "exit code: 0");
}

TEST(ChildProcessWin32, StartFailuresCarryTheSystemsText) {
  ScratchDir dir;
  write_file(dir / "not-a-program.exe", "plain text");
  struct Row {
    std::string program;
    std::optional<std::string> folder;
    std::string message;
  };
  // The third row is a file that exists but holds plain text instead of a program. The last has a
  // good program and a missing folder, and its message must name the folder.
  const std::vector<Row> rows = {
      {dir / "missing.exe", {}, "cannot start '" + (dir / "missing.exe") + "'"},
      {"korvel-no-such-program", {}, "cannot start 'korvel-no-such-program'"},
      {dir / "not-a-program.exe", {}, "cannot start '" + (dir / "not-a-program.exe") + "'"},
      {testing::test_child_program(), dir / "no folder",
       "cannot enter working folder '" + (dir / "no folder") + "'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    ProcessSpec spec;
    spec.program = row.program;
    spec.working_dir = row.folder;
    Result<ChildProcess> started = start_child_process(spec);
    ASSERT_FALSE(started);
    // The code differs from row to row, so it only has to be set; its text is checked against the
    // message below.
    EXPECT_NE(started.error().os_code, 0);
    // Compares the prefix together with the ": " that separates it from the system's text.
    EXPECT_EQ(started.error().message.substr(0, row.message.size() + 2), row.message + ": ")
        << started.error().message;
    EXPECT_NE(started.error().message.find(os_error_text(started.error().os_code)), std::string::npos);
  }
}

TEST(ChildProcessWin32, OnlyTheNamedHandlesReachTheChild) {
  // An inheritable pipe the child is not given: were it inherited, the read
  // end would see its end only when the child ends.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  // Sleeps for 3000 ms, which also bounds how long the read below can block if the child did get
  // the write end.
  Result<ChildProcess> started = start_child_process(child({"sleep", "3000"}));
  ASSERT_TRUE(started) << started.error().message;
  ::CloseHandle(write_end);
  // With this process's write end closed, the read returns at once unless the child holds a copy.
  // It then takes about as long as the child lives, so 1500 ms, half the sleep, separates the two
  // outcomes.
  const auto before = std::chrono::steady_clock::now();
  char byte = 0;
  DWORD got = 0;
  ::ReadFile(read_end, &byte, 1, &got, nullptr);
  const auto waited = std::chrono::steady_clock::now() - before;
  ::CloseHandle(read_end);
  started->terminate();
  started->wait();
  // Skips only when the handle really was passed on under wine. A quick read goes on to the check
  // there too.
  if (waited > std::chrono::milliseconds(1500) && testing::running_under_wine()) {
    GTEST_SKIP() << "wine hands every inheritable handle to a child (PROC_THREAD_ATTRIBUTE_HANDLE_LIST is not "
                    "honoured); Windows passes only the listed ones";
  }
  EXPECT_LT(waited, std::chrono::milliseconds(1500)) << "the child kept an inheritable handle it was not given";
}

// Starts the helper that stands in for a shell, which starts a child of the
// given lifetime, reads that child's id, kills the helper and returns the id.
DWORD start_grandchild_then_kill_helper(const std::string& lifetime) {
  ScratchDir dir;
  ProcessSpec spec = child({"spawn", lifetime, testing::test_child_program(), "sleep", "30000"});
  give_output_to(spec, dir / "spawned.log");
  Result<ChildProcess> helper = start_child_process(spec);
  EXPECT_TRUE(helper) << helper.error().message;
  // No id to give: the callers stop on 0.
  if (!helper) return 0;
  std::string line;
  EXPECT_TRUE(eventually(
      [&] {
        line = read_file(dir / "spawned.log");
        // The id counts as complete only with its newline; a read that comes early could see just
        // some of the digits.
        return line.find('\n') != std::string::npos;
      },
      std::chrono::seconds(10)));
  const DWORD id = static_cast<DWORD>(std::strtoul(line.c_str(), nullptr, 10));
  // Without this, a child that never started would look like one that ended with its shell.
  EXPECT_TRUE(process_alive(id)) << line;
  helper->terminate();
  // The helper must be gone before the id is returned, since the callers start measuring from that
  // moment.
  helper->wait();
  return id;
}

TEST(ChildProcessWin32, RuntimeEndsWhenTheShellDiesWithoutQuitting) {
  const DWORD id = start_grandchild_then_kill_helper("ends_with_shell");
  ASSERT_NE(id, 0u);
  // Polled, because the child need not have ended at the very moment the helper has.
  EXPECT_TRUE(eventually([&] { return !process_alive(id); }, std::chrono::seconds(5)))
      << "the runtime outlived its shell: the kill-on-close job did not end it";
}

TEST(ChildProcessWin32, TheLaunchersChildrenEndWithTheShell) {
  // stand-in shell -> stand-in launcher (in the shell's job) -> a child the
  // launcher starts the plain way (the bot, the demo marketplace): killing
  // the shell ends both generations below it.
  ScratchDir dir;
  // Read from the left, each program consumes its own part: the first spawns the test program in
  // "launch" mode, and that one starts it again with "sleep 30000".
  ProcessSpec spec = child({"spawn", "ends_with_shell", testing::test_child_program(), "launch",
                            testing::test_child_program(), "sleep", "30000"});
  give_output_to(spec, dir / "spawned.log");
  Result<ChildProcess> shell = start_child_process(spec);
  ASSERT_TRUE(shell) << shell.error().message;
  std::string lines;
  ASSERT_TRUE(eventually(
      [&] {
        lines = read_file(dir / "spawned.log");
        // Two lines mean that both ids have been written in full.
        return std::count(lines.begin(), lines.end(), '\n') >= 2;
      },
      std::chrono::seconds(10)))
      << lines;
  const DWORD launcher = static_cast<DWORD>(std::strtoul(lines.c_str(), nullptr, 10));
  // The second number starts right after the first newline.
  const DWORD grandchild = static_cast<DWORD>(std::strtoul(lines.c_str() + lines.find('\n') + 1, nullptr, 10));
  // Both generations must be seen alive first, or their absence after the kill would prove
  // nothing.
  ASSERT_TRUE(process_alive(launcher)) << lines;
  ASSERT_TRUE(process_alive(grandchild)) << lines;

  shell->terminate();
  shell->wait();
  EXPECT_TRUE(eventually([&] { return !process_alive(launcher) && !process_alive(grandchild); },
                         std::chrono::seconds(5)))
      << "launcher alive: " << process_alive(launcher) << ", its child alive: " << process_alive(grandchild);
}

TEST(ChildProcessWin32, HelperStartedOutsideTheShellsLifetimeSurvivesIt) {
  const DWORD id = start_grandchild_then_kill_helper("outlives_shell");
  ASSERT_NE(id, 0u);
  // Gives a job that wrongly held the child time to end it before it is looked at.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(process_alive(id));
  // Nothing else ends this survivor before its 30 seconds are over, so the test does it. The
  // handle needs PROCESS_TERMINATE for the kill and SYNCHRONIZE for the wait after it.
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, 5000);
  ::CloseHandle(process);
}

}  // namespace
}  // namespace korvel
