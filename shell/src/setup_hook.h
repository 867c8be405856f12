#pragma once
// The setup hook: runs once on the main thread while the application is built.
// It always lets the build go on; failures are shown in the window instead.
#include "korvel/supervision/desktop_runtime.h"
#include "korvel/ui/app.h"
#include "runtime_starters.h"

namespace korvel {

inline constexpr std::string_view kOwnerStartingStatus = "正在启动本地 Panel 后台服务...";
inline constexpr std::string_view kReusingRuntimeStatus = "检测到Tarnbo已在运行，正在打开现有工作台...";

enum class RuntimeRole { owner, non_owner, failed_start };

// On the runtime's layout (resolved by main() before the application was
// built): takes the single-instance guard (kept in the runtime), starts the
// owner's supervision and request poller, sets the startup status and starts
// the health gate; when no operator runtime was found logs that, writes the
// failure heartbeat and shows the error page. Returns the role it decided.
RuntimeRole run_setup_hook(ui::App& app, const DesktopRuntime& runtime, const RuntimeStarters& starters);

}  // namespace korvel
