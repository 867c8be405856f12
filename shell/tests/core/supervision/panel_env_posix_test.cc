/*
 * Checks that configure_panel_logging points a child's standard output and error at the supervisor
 * log. Handles are inspected through fcntl, and a forked shell writes through them to show where
 * the output lands. A successful call appends a start header and replaces both handles in the
 * ProcessSpec; a failed call must leave the spec as it was.
 */
#include "korvel/supervision/panel_env.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "korvel/state/state_files.h"
#include "test_support.h"

namespace korvel {
namespace {

using testing::ScratchDir;
using testing::read_file;
using testing::write_file;
using EnvList = std::vector<std::pair<std::string, std::string>>;

// F_GETFD changes nothing and fails on a number that is not open, which makes it a plain test for
// openness.
bool is_open_fd(FileHandle::Native fd) { return ::fcntl(static_cast<int>(fd), F_GETFD) != -1; }

// Needs an open handle, because the -1 of a failed fcntl has the tested bit set too. The test
// asserts valid() first.
bool closes_on_exec(const FileHandle& handle) {
  return (::fcntl(static_cast<int>(handle.get()), F_GETFD) & FD_CLOEXEC) != 0;
}

// Runs a shell command with the spec's output handles as its standard
// output and error, the way the process starter hands them over.
int run_with_handles(const ProcessSpec& spec, const char* command) {
  // dup2 makes descriptors 1 and 2 without the close-on-exec flag, so they survive execl while the
  // log handles close. If execl fails, _exit leaves without running the test program's exit
  // handlers or flushing its copied buffers.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(static_cast<int>(spec.stdout_handle.get()), 1);
    ::dup2(static_cast<int>(spec.stderr_handle.get()), 2);
    ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status; 0 means a normal exit with code 0.
  return status;
}

TEST(PanelLogging, ChildOutputLandsInTheSupervisorLog) {
  ScratchDir dir;
  const std::string root = dir / "data";
  ASSERT_TRUE(append_supervisor_log(root, "shell line before"));

  ProcessSpec spec;
  ASSERT_TRUE(configure_panel_logging(spec, root));
  ASSERT_TRUE(spec.stdout_handle.valid());
  ASSERT_TRUE(spec.stderr_handle.valid());
  EXPECT_NE(spec.stdout_handle.get(), spec.stderr_handle.get());
  EXPECT_TRUE(closes_on_exec(spec.stdout_handle));
  EXPECT_TRUE(closes_on_exec(spec.stderr_handle));

  // Output alternates between two descriptors, so each write must go to the end of the file. With
  // separate offsets and no appending, the stderr line would overwrite the stdout line.
  EXPECT_EQ(run_with_handles(spec, "echo to-stdout; echo to-stderr >&2; echo again"), 0);
  ASSERT_TRUE(append_supervisor_log(root, "shell line after"));

  const std::string log = read_file(root + "/logs/supervisor.log");
  // regex_match covers the whole file, so extra or missing lines fail as well. The blank line
  // belongs to the start header.
  const std::regex expected(R"(\[\d+\.\d{3}\] shell line before\n)"
                            R"(\n\[\d+\.\d{3}\] starting panel runtime\n)"
                            R"(to-stdout\nto-stderr\nagain\n)"
                            R"(\[\d+\.\d{3}\] shell line after\n)");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST(PanelLogging, ReplacesAndClosesEarlierHandles) {
  ScratchDir dir;
  ProcessSpec spec;
  spec.stdout_handle = FileHandle(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  spec.stderr_handle = FileHandle(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const FileHandle::Native old_out = spec.stdout_handle.get();
  const FileHandle::Native old_err = spec.stderr_handle.get();
  ASSERT_TRUE(configure_panel_logging(spec, dir.path()));
  // The new handles have to be opened before the old ones are closed. POSIX hands out the lowest
  // free number, so closing first would let the log reuse the old number, which would then still
  // look open.
  EXPECT_FALSE(is_open_fd(old_out));
  EXPECT_FALSE(is_open_fd(old_err));
  ASSERT_TRUE(configure_panel_logging(spec, dir.path()));
  const std::string log = read_file(dir / "logs/supervisor.log");
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"((\n\[\d+\.\d{3}\] starting panel runtime\n){2})")))
      << log;
}

TEST(PanelLogging, FailureLeavesTheCommandUnchanged) {
  ScratchDir dir;
  write_file(dir / "data/logs", "a file where the log folder belongs");
  ProcessSpec spec;
  spec.stdout_handle = FileHandle(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const FileHandle::Native old_out = spec.stdout_handle.get();
  const Result<void> configured = configure_panel_logging(spec, dir / "data");
  ASSERT_FALSE(configured);
  EXPECT_NE(configured.error().os_code, 0);
  EXPECT_NE(configured.error().message.find("logs"), std::string::npos)
      << configured.error().message;
  // The same number alone would not prove much, so the next check confirms that the descriptor is
  // also still open.
  EXPECT_EQ(spec.stdout_handle.get(), old_out);
  EXPECT_TRUE(is_open_fd(old_out));
  EXPECT_FALSE(spec.stderr_handle.valid());
}

}  // namespace
}  // namespace korvel
