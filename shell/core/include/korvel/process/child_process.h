#pragma once
// Child processes of the shell: start one from a start description, ask
// without waiting whether it ended, wait for it, terminate it. The platform
// side lives in child_process_posix.cc and child_process_win32.cc.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/process/process_start.h"
#include "korvel/result.h"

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
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended.
  Result<ExitStatus> wait();
  // Forced termination (SIGKILL, TerminateProcess). A child that has already
  // ended is left alone and counts as success.
  Result<void> terminate();

 private:
  void release();
  std::unique_ptr<Native> native_;
};

// Starts `spec` with the shell's standard input and the default creation
// flags. Only the two output handles of the description reach the child; no
// other handle of the shell does. Unless the spec is `detached`, the child
// ends with the shell even when the shell dies without quitting (Linux: a
// parent-death SIGTERM; Windows: a kill-on-close job object). A detached child
// (the update helper) starts in a session of its own and survives the shell.
// On Linux a tied child also leads a process group of its own, which is
// killed once the child has ended (or is terminated), so nothing it left in
// that group outlives it.
Result<ChildProcess> start_child_process(const ProcessSpec& spec);

}  // namespace korvel
