#pragma once
// Child processes of the shell: start one from a start description, ask
// without waiting whether it ended, wait for it, terminate it. The platform
// side lives in child_process_posix.cc and child_process_win32.cc.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace korvel {

// How a child ended: its exit code, or (POSIX) the signal that killed it.
struct ExitStatus {
  enum class Kind { exit_code, signal };
  Kind kind = Kind::exit_code;
  std::uint32_t value = 0;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code: 1"; "exit code: 0xc0000005" when the code's top bit is set;
// "signal: 9" for a child killed by a signal.
std::string exit_status_text(const ExitStatus& status);

// Whether a child may outlive the shell. The runtime ends with the shell even
// when the shell dies without quitting (parent-death signal on Linux, a
// kill-on-close job object on Windows); a helper that must finish the shell's
// work after it has gone (the updater) is started outside of that.
enum class ChildLifetime { ends_with_shell, outlives_shell };

// Why a start failed: the OS error and which step failed.
struct ChildStartError {
  std::error_code error;
  std::string context;

  // The OS's own description of the error ("No such file or directory").
  std::string message() const { return error.message(); }
};

// Owns the handle of one started child. Releasing it (destruction, or moving
// another child in) never signals the process.
class ChildProcess {
 public:
  struct Native;

  explicit ChildProcess(std::unique_ptr<Native> native);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The OS's process id.
  std::uint32_t id() const;
  // The exit status when the child has ended, nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Blocks until the child has ended.
  std::expected<ExitStatus, std::error_code> wait();
  // Forced termination (SIGKILL, TerminateProcess). A child that has already
  // ended is left alone and counts as success.
  std::expected<void, std::error_code> terminate();

 private:
  void release();
  std::unique_ptr<Native> native_;
};

}  // namespace korvel
