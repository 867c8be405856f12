#pragma once
// The health gate: the thread that decides when the window leaves the startup
// page. It probes the panel service's startup-health endpoint over a plain TCP
// connection until the panel answers 200 (then opens the panel in the window),
// the supervisor's heartbeat reports "failed", or the deadline passes (then
// shows the startup page's error view).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/platform/host_env.h"
#include "korvel/health/panel_health.h"
#include "korvel/ui/app.h"
#include "korvel/paths/desktop_layout.h"
#include "runtime_starters.h"
#include "startup_status.h"

namespace korvel {

inline constexpr std::string_view kHealthCheckPassedLog = "panel health check passed";
inline constexpr std::string_view kSupervisorFailedError =
    "Panel 后台启动失败；Supervisor heartbeat 已进入 failed 状态。";
inline constexpr std::string_view kHealthGateTimeoutError = "Panel 后台启动超时；45 秒内健康检查未通过。";

// The environment variable that switches on the desktop login verification.
inline constexpr std::string_view kDesktopLoginVerifyVariable = "KORVEL_DESKTOP_LOGIN_VERIFY";

// The panel opener: 24 evaluations, 250 ms apart; the first that reaches the
// startup page navigates the window, the rest reach the panel's page and do
// nothing.
inline constexpr RepeatSchedule kPanelOpenerRepeat{24, std::chrono::milliseconds(250)};

// "正在等待本地后台服务就绪... 第 <attempt> 次检查"
std::string health_attempt_status(int attempt);

// "window.__korvelStartupOpenPanel && window.__korvelStartupOpenPanel('http://127.0.0.1:8765/');",
// or with the given address of the panel (a JSON string literal in the script).
std::string panel_open_script(std::string_view address = kPanelUrl);

// The switch is on only for exactly "1", "yes" or "true".
bool desktop_login_verification_requested(const HostEnv& env);

// Starts the detached panel opener thread and returns.
void open_panel_reliably(std::shared_ptr<ui::Window> window, RepeatSchedule schedule = kPanelOpenerRepeat,
                         std::string address = std::string(kPanelUrl));

inline constexpr std::string_view kDesktopSignInSkippedLog = "desktop sign-in skipped: ";

struct HealthGateOptions {
  TcpEndpoint panel = panel_endpoint();
  std::chrono::milliseconds deadline{45000};  // from the start of the gate
  std::chrono::milliseconds pause{700};       // after a failed attempt
  std::chrono::milliseconds io_timeout = kHealthProbeIoTimeout;
  RepeatSchedule opener = kPanelOpenerRepeat;
  std::chrono::milliseconds login_delay{1800};
  HostEnv env = process_host_env();
};

enum class HealthGateOutcome { passed, supervisor_failed, timed_out };

// The gate itself, on the calling thread: attempts with status texts 1, 2, ...
// until an outcome. On a pass logs "panel health check passed", starts the
// panel opener and, when switched on, the desktop login verification; on a
// "failed" heartbeat or at the deadline logs the error and shows it on the page.
// The opener opens the workbench signed in (desktop_sign_in.h) unless that is
// switched off or fails (logged), then at "/".
HealthGateOutcome run_panel_health_gate(const std::shared_ptr<ui::Window>& window, const DesktopLayout& layout,
                                        const HealthGateOptions& options = {});

// Starts the health gate thread and returns. A thread that cannot be started
// ends the process.
void start_panel_health_gate(std::shared_ptr<ui::Window> window, DesktopLayout layout, HealthGateOptions options = {});

// Fills `start_health_gate` with start_panel_health_gate.
void wire_panel_health_gate(RuntimeStarters& starters);

}  // namespace korvel
