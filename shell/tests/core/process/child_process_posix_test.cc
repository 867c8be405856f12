/*
 * Runs real `/bin/sh` children and a spawn helper to pin down what a caller may rely on from
 * start_child_process and the ChildProcess it returns. Most tests build a ProcessSpec, start it,
 * and compare the exit status, the log file or the error with fixed text. Others follow process
 * ids and groups to see which processes end together. The lifetime tests add a generation: the
 * test starts a helper, the helper starts a sleep, and the helper is killed to see what becomes of
 * the sleep. Processes are observed from outside, so those checks poll with a time limit.
 */
#include "korvel/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "korvel/platform/platform_fs.h"
#include "supervision_test_support.h"

namespace korvel {
namespace {

using testing::eventually;
using testing::process_running;
using testing::read_file;
using testing::ScratchDir;

// Arguments pushed after these two are not part of the script: `sh -c` hands them to it as `$0`,
// `$1` and so on.
ProcessSpec shell_command(const std::string& script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", script};
  return spec;
}

// Standard output to an append handle of `log`, standard error to its
// duplicate, as the supervisor hands the runtime its log.
void give_output_to(ProcessSpec& spec, const std::string& log) {
  // The ASSERT macros return from this helper only. After a failure the test itself goes on, with
  // the handles of the spec not set.
  auto log_handle = open_for_append(log);
  ASSERT_TRUE(log_handle.has_value());
  auto duplicate = duplicate_handle(*log_handle);
  ASSERT_TRUE(duplicate.has_value());
  // The duplicate has to be taken before this move empties the local handle. From here the spec
  // owns both, and they stay open until it is reset or destroyed.
  spec.stdout_handle = std::move(*log_handle);
  spec.stderr_handle = std::move(*duplicate);
}

// Uses EXPECT because ASSERT cannot return from a function that has a result. If the start or the
// wait fails, the caller gets a default ExitStatus next to the recorded failure.
ExitStatus run_to_end(const ProcessSpec& spec) {
  auto child = start_child_process(spec);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
  if (!child) return {};
  auto status = child->wait();
  EXPECT_TRUE(status.has_value());
  return status.value_or(ExitStatus{});
}

TEST(ChildProcess, OutputIsAppendedToTheLogWithEnvironmentAndFolderApplied) {
  ScratchDir temp;
  std::string log = temp / "supervisor.log";
  testing::write_file(log, "earlier line\n");
  std::string work = temp / "work folder";
  std::filesystem::create_directories(work);

  // One script shows everything at once: the environment, both output streams, the folder and the
  // arguments. "zero" below becomes `$0` and "first arg", space included, becomes `$1`.
  ProcessSpec spec = shell_command("echo \"out $KORVEL_A $KORVEL_B\"; echo err >&2; pwd; echo \"$0 $1\"");
  spec.arguments.push_back("zero");
  spec.arguments.push_back("first arg");
  // KORVEL_A is given twice on purpose: the later entry wins, so the script prints "out three
  // two".
  spec.extra_env = {{"KORVEL_A", "one"}, {"KORVEL_B", "two"}, {"KORVEL_A", "three"}};
  spec.working_dir = work;
  give_output_to(spec, log);
  EXPECT_EQ(run_to_end(spec), (ExitStatus{ExitStatus::Kind::exit_code, 0}));

  // The old line must still come first, and "err" must sit between the lines of standard output.
  // That order holds only if both handles append to the same file.
  EXPECT_EQ(read_file(log), "earlier line\nout three two\nerr\n" + work + "\nzero first arg\n");
}

TEST(ChildProcess, ExitStatusOfEachWayToEnd) {
  struct Row {
    const char* script;
    const char* text;
  };
  // `$$` is the shell's own id, so the last two scripts end by a signal and not by an exit code.
  const Row rows[] = {
      {"exit 0", "exit code: 0"},
      {"exit 3", "exit code: 3"},
      {"kill -9 $$", "signal: 9"},
      {"kill -TERM $$", "signal: 15"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(exit_status_text(run_to_end(shell_command(row.script))), row.text) << row.script;
  }
}

TEST(ChildProcess, AskingWithoutWaitingThenTerminating) {
  // With `exec` the sleep takes over the shell's process, so the id and the signal both concern
  // the sleep directly.
  auto child = start_child_process(shell_command("exec sleep 30"));
  ASSERT_TRUE(child.has_value());
  EXPECT_GT(child->id(), 0u);
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  // Two layers: the outer result says whether asking worked, the inner optional stays empty while
  // the child runs.
  EXPECT_FALSE(running->has_value());

  ASSERT_TRUE(child->terminate().has_value());
  auto ended = child->wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(exit_status_text(*ended), "signal: 9");

  // Once reaped, the answer stays and nothing is signalled any more (the id
  // may already belong to another process).
  auto again = child->try_wait();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, *ended);
  EXPECT_TRUE(child->terminate().has_value());
}

// The runtime leads a process group of its own; whatever it left in that
// group ends once the runtime is seen to have ended, or with its termination.
TEST(ChildProcess, WhatTheRuntimeLeftInItsGroupEndsWithIt) {
  // The first round lets the group's leader exit by itself, the second terminates it while it
  // still runs.
  for (const bool terminated : {false, true}) {
    ScratchDir dir;
    const std::string pid_file = dir / "left.pid";
    // A script run by `sh -c` has no job control, so the background sleep stays in the shell's
    // process group. In the terminated round `exec sleep` keeps the leader alive until it is
    // killed.
    auto child = start_child_process(
        shell_command("sleep 30 & echo $! > '" + pid_file + "'; " + (terminated ? "exec sleep 30" : "exit 0")));
    ASSERT_TRUE(child.has_value());
    std::string text;
    // The file may be seen missing, empty or half written. Only the closing newline proves that
    // the whole id is there.
    ASSERT_TRUE(eventually([&] { return !(text = read_file(pid_file)).empty() && text.back() == '\n'; },
                           std::chrono::seconds(5)));
    const long left = std::strtol(text.c_str(), nullptr, 10);
    // In the first round the leader may have exited already. Its id can still be looked up because
    // an ended child remains a zombie until it is reaped, which is why these checks come before
    // try_wait.
    EXPECT_EQ(::getpgid(static_cast<pid_t>(left)), static_cast<pid_t>(child->id()));
    EXPECT_EQ(::getpgid(static_cast<pid_t>(child->id())), static_cast<pid_t>(child->id()));
    if (terminated) {
      ASSERT_TRUE(child->terminate().has_value());
    } else {
      // Here the end is noticed by try_wait alone, so this round shows that asking without waiting
      // also clears the group.
      ASSERT_TRUE(eventually([&] { auto ended = child->try_wait(); return ended && ended->has_value(); },
                             std::chrono::seconds(5)));
    }
    child->wait();
    EXPECT_TRUE(eventually([&] { return !process_running(left); }, std::chrono::seconds(5)))
        << "a process left in the runtime's group outlived it (terminated: " << terminated << ")";
  }
}

TEST(ChildProcess, BareProgramNameIsFoundThroughThePath) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.arguments = {"-c", "exit 7"};
  EXPECT_EQ(exit_status_text(run_to_end(spec)), "exit code: 7");
}

TEST(ChildProcess, StartFailuresCarryTheSystemsText) {
  ScratchDir temp;
  std::string not_executable = temp / "script.txt";
  testing::write_file(not_executable, "#!/bin/sh\n");
  struct Row {
    std::string program;
    std::optional<std::string> folder;
    std::string message;
  };
  // A folder that cannot be entered must be reported as such and not as a missing program,
  // although both carry ENOENT. The text file exists but was written without execute permission,
  // hence EACCES.
  const Row rows[] = {
      {temp / "missing", {}, "cannot start '" + temp / "missing" + "'"},
      {"korvel-no-such-program", {}, "cannot start 'korvel-no-such-program'"},
      {not_executable, {}, "cannot start '" + not_executable + "'"},
      {"/bin/sh", temp / "no folder", "cannot enter working folder '" + temp / "no folder" + "'"},
  };
  for (const auto& row : rows) {
    ProcessSpec spec;
    spec.program = row.program;
    spec.working_dir = row.folder;
    auto child = start_child_process(spec);
    ASSERT_FALSE(child.has_value()) << row.program;
    // The two extra characters are the ": " after the prefix. The system's text behind it is left
    // out of the comparison.
    EXPECT_EQ(child.error().message.substr(0, row.message.size() + 2), row.message + ": ") << child.error().message;
    EXPECT_EQ(child.error().os_code, row.program == not_executable ? EACCES : ENOENT) << row.program;
  }
}

TEST(ChildProcess, NoHandleOfTheShellLeaksIntoTheChild) {
  ScratchDir temp;
  std::string log = temp / "fds.log";
  // Handles opened without close-on-exec, as a careless library might.
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  int leaky_file = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leaky_file, 0);

  // `$$` stays the id of the shell even inside `ls`, so the listing shows the shell's descriptors
  // and not those `ls` opens for itself. Three descriptors and the link target make the four lines
  // expected below.
  ProcessSpec spec = shell_command("ls /proc/$$/fd; readlink /proc/$$/fd/0");
  give_output_to(spec, log);
  EXPECT_EQ(run_to_end(spec), (ExitStatus{ExitStatus::Kind::exit_code, 0}));
  spec = ProcessSpec{};  // closes the spec's log handles
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
  ::close(leaky_file);

  auto lines = testing::read_lines(log);
  ASSERT_EQ(lines.size(), 4u) << read_file(log);
  // Compared as a set, so the order in which `ls` prints the names does not matter.
  EXPECT_EQ((std::set<std::string>{lines[0], lines[1], lines[2]}), (std::set<std::string>{"0", "1", "2"}));
  // Standard input is the shell's own.
  EXPECT_EQ(lines[3], std::filesystem::read_symlink("/proc/self/fd/0").string());
}

// Linux sends a parent-death signal when the thread that created the child ends, even if its
// process lives on. A child tied to the shell that way must therefore not depend on the calling
// thread.
TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  std::thread([&] {
    auto started = start_child_process(shell_command("exec sleep 30"));
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child.has_value());
  // Leaves time for a signal caused by the thread's end to take effect before the child is asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto state = child->try_wait();
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->has_value()) << "the child ended with its starting thread";
  child->terminate();
  child->wait();
}

// Starts the helper that stands in for a shell, reads the pid of the child it
// started, kills the helper with SIGKILL and returns the child's pid.
long start_helper_child_then_kill_helper(const std::string& lifetime) {
  int out[2];
  // Close-on-exec keeps the raw pipe ends out of the helper, which gets the write end only as its
  // standard output.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ProcessSpec spec;
  spec.program = KORVEL_SPAWN_HELPER;
  spec.arguments = {lifetime, "/bin/sleep", "30"};
  spec.stdout_handle = FileHandle(out[1]);
  auto helper = start_child_process(spec);
  // Closes this process's copy of the write end. Otherwise the read below would block for ever if
  // the helper ended without printing anything.
  spec.stdout_handle.reset();
  EXPECT_TRUE(helper.has_value());
  if (!helper) return -1;
  char buffer[32] = {};
  // Leaves the last byte of the zeroed buffer untouched, so strtol always finds a terminator.
  ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
  ::close(out[0]);
  EXPECT_GT(n, 0);
  long child_pid = std::strtol(buffer, nullptr, 10);
  // Checked before the helper is killed: a child that never ran would otherwise pass for one that
  // ended with its shell.
  EXPECT_TRUE(process_running(child_pid));
  helper->terminate();
  helper->wait();
  return child_pid;
}

TEST(ChildProcess, RuntimeEndsWhenTheShellDiesWithoutQuitting) {
  // Orphans come to this test process, so it can see how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  long pid = start_helper_child_then_kill_helper("ends_with_shell");
  ASSERT_GT(pid, 0);
  int status = 0;
  // WNOHANG gives 0 while the process still runs, so the poll goes on until waitpid returns the id
  // itself and has filled in `status`.
  bool reaped = eventually([&] { return ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == pid; },
                           std::chrono::seconds(5));
  ASSERT_TRUE(reaped) << "runtime still running after its shell died";
  ASSERT_TRUE(WIFSIGNALED(status));
  // SIGTERM tells the parent-death ending apart from the SIGKILL that ended the helper.
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ChildProcess, HelperStartedOutsideTheShellsLifetimeSurvivesIt) {
  // Makes the orphan a child of this process, which lets the waitpid at the end reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  long pid = start_helper_child_then_kill_helper("outlives_shell");
  ASSERT_GT(pid, 0);
  // A process whose session id equals its own id leads that session.
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), pid) << "not in a session of its own";
  // Survival can only be shown by waiting: an ending tied to the helper would have shown itself
  // within this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(process_running(pid));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

}  // namespace
}  // namespace korvel
