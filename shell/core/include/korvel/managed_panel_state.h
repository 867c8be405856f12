#pragma once
// The shell-wide handles that control the panel runtime process, shared by the
// start-up, the supervisor loop, the shutdown, the request poller and the
// update hand-off.
#include <atomic>
#include <memory>
#include <mutex>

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

// What the application keeps for its whole life and hands to its handlers.
struct ManagedPanelState {
  SharedPanelProcessSlot panel_process = std::make_shared<PanelProcessSlot>();
  ShellExitingFlag shell_exiting = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace korvel
