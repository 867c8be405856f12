#pragma once
// The two shell-wide handles that control the panel runtime process: the
// panel-process slot (filled by the supervisor loop, emptied by the managed
// shutdown) and the shell-exiting flag (set once any shutdown has begun).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "korvel/child_process.h"

namespace korvel {

// The panel runtime child that the supervisor loop started, behind its lock.
struct PanelProcessSlot {
  std::mutex lock;
  std::optional<ChildProcess> child;
};

using SharedPanelProcessSlot = std::shared_ptr<PanelProcessSlot>;
using SharedExitingFlag = std::shared_ptr<std::atomic<bool>>;

struct ManagedPanelState {
  SharedPanelProcessSlot panel_process = std::make_shared<PanelProcessSlot>();
  SharedExitingFlag shell_exiting = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace korvel
