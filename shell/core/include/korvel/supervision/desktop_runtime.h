#pragma once
// The desktop runtime: what the shell keeps for its whole life and hands to
// the supervisor, the request poller, the health gate, the managed shutdown
// and the update hand-off: the layout resolved at start-up, the panel-process
// slot and the shell-exiting flag.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "korvel/paths/desktop_layout.h"
#include "korvel/process/instance_guard.h"
#include "korvel/result.h"

namespace korvel {

class ChildProcess;  // the platform layer's handle of a started child process

// The panel-process slot: the runtime child that the supervisor loop started,
// if any. Lock `lock` for every read or change of `child`.
struct PanelProcessSlot {
  std::mutex lock;
  std::shared_ptr<ChildProcess> child;  // empty: no panel process
};

using SharedPanelProcessSlot = std::shared_ptr<PanelProcessSlot>;
// True once any shutdown of the shell has begun; read without a lock.
using ShellExitingFlag = std::shared_ptr<std::atomic<bool>>;

struct DesktopRuntime {
  DesktopLayout layout;
  // Why the layout has no application root (no operator runtime was found).
  std::optional<Error> app_root_error;
  SharedPanelProcessSlot panel_process = std::make_shared<PanelProcessSlot>();
  ShellExitingFlag shell_exiting = std::make_shared<std::atomic<bool>>(false);
  // The single-instance guard, held by the runtime owner for its whole life
  // (empty in any other instance). Set once, by the start-up.
  std::shared_ptr<std::optional<DesktopInstanceGuard>> instance_guard =
      std::make_shared<std::optional<DesktopInstanceGuard>>();
};

// A runtime on a resolved layout, with an empty slot and the flag down.
inline DesktopRuntime desktop_runtime(DesktopLayoutResolution resolution) {
  DesktopRuntime runtime;
  runtime.layout = std::move(resolution.layout);
  runtime.app_root_error = std::move(resolution.app_root_error);
  return runtime;
}

}  // namespace korvel
