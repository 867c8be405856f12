#pragma once
// The setup hook: runs once on the main thread while the application is built.
// It always lets the build go on; failures are shown in the window instead.
#include "korvel/managed_panel_state.h"
#include "korvel/ui/app.h"
#include "panel_runtime_hooks.h"

namespace korvel {

inline constexpr std::string_view kOwnerStartingStatus = "正在启动本地 Panel 后台服务...";
inline constexpr std::string_view kReusingRuntimeStatus = "检测到Tarnbo已在运行，正在打开现有工作台...";

enum class RuntimeRole { owner, non_owner, failed_start };

// Resolves the application and user-data roots, takes the single-instance
// guard, starts the owner's supervision and request poller, sets the startup
// status and starts the health gate; on a start-up failure logs it, writes the
// failure heartbeat and shows the error page. Returns the role it decided.
RuntimeRole run_setup_hook(ui::App& app, const ManagedPanelState& state, const PanelRuntimeHooks& hooks);

}  // namespace korvel
