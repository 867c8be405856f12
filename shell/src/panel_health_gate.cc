/*
 * Waits for the panel to become healthy and then moves the window from the startup page to it.
 * start_panel_health_gate runs the loop on a detached thread; each round shows the attempt number,
 * probes the panel, then looks at the supervisor's heartbeat and the deadline. A pass picks the
 * address, signed in if possible, and hands it to a second detached thread that repeats the
 * opening script. The other two outcomes go through one helper that logs the error and shows it on
 * the startup page.
 */
#include "panel_health_gate.h"

#include <thread>

#include "desktop_login_verification.h"
#include "desktop_sign_in.h"
#include "korvel/json/json_io.h"
#include "fatal.h"
#include "korvel/state/state_files.h"

namespace korvel {

std::string health_attempt_status(int attempt) {
  return "正在等待本地后台服务就绪... 第 " + std::to_string(attempt) + " 次检查";
}

std::string panel_open_script(std::string_view address) {
  if (address == kPanelUrl) {
    return "window.__korvelStartupOpenPanel && window.__korvelStartupOpenPanel('" + std::string(kPanelUrl) + "');";
  }
  // A one-time link comes through here and is encoded as a JSON string, which brings its own
  // quotes.
  return "window.__korvelStartupOpenPanel && window.__korvelStartupOpenPanel(" +
         to_compact_json(Json(std::string(address))) + ");";
}

bool desktop_login_verification_requested(const HostEnv& env) {
  const std::optional<std::string> value = env_var_if_set(env, kDesktopLoginVerifyVariable);
  return value && (*value == "1" || *value == "yes" || *value == "true");
}

void open_panel_reliably(std::shared_ptr<ui::Window> window, RepeatSchedule schedule, std::string address) {
  // The thread owns its copies of the window pointer and address, so it can outlive the gate that
  // started it.
  start_detached_thread("panel opener", [window = std::move(window), schedule, address = std::move(address)] {
    const std::string script = panel_open_script(address);
    // The result of each evaluation is ignored, because the page may not be ready yet. With the
    // default schedule the tries spread over 24 x 250 ms, about 6 seconds.
    for (int i = 0; i < schedule.times; ++i) {
      (void)window->eval(script);
      std::this_thread::sleep_for(schedule.pause);
    }
  });
}

HealthGateOutcome run_panel_health_gate(const std::shared_ptr<ui::Window>& window, const DesktopLayout& layout,
                                        const HealthGateOptions& options) {
  const std::string& user_data_root = layout.user_data_root;
  const std::string log_path = layout.supervisor_log();
  // Fixed once, before the first attempt, on the steady clock, so changes of the system time
  // neither shorten nor lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;

  const auto give_up = [&](std::string_view error, HealthGateOutcome outcome) {
    (void)append_supervisor_log(user_data_root, error);
    set_startup_error(*window, error, log_path);
    return outcome;
  };

  for (int attempt = 1;; ++attempt) {
    set_startup_status(*window, health_attempt_status(attempt));

    // The probe comes before the heartbeat and deadline checks, so a panel that answers wins over
    // a "failed" heartbeat, and at least one attempt is made even with a deadline of zero.
    if (probe_panel_health(options.panel, options.io_timeout)) {
      (void)append_supervisor_log(user_data_root, kHealthCheckPassedLog);
      std::string address(kPanelUrl);
      // A failed sign-in does not fail the gate: the address stays kPanelUrl. Sign-in that is
      // switched off or has no key is an expected state and is not logged; other errors are.
      if (Result<std::string> signed_in = desktop_sign_in_address(options.panel, user_data_root, options.env);
          signed_in) {
        address = *signed_in;
      } else if (signed_in.error().message != kDesktopSignInOff && signed_in.error().message != kDesktopSignInNoKey) {
        (void)append_supervisor_log(user_data_root, std::string(kDesktopSignInSkippedLog) + signed_in.error().message);
      }
      open_panel_reliably(window, options.opener, address);
      if (desktop_login_verification_requested(options.env)) {
        schedule_desktop_login_verification(window, user_data_root, options.login_delay, options.env);
      }
      return HealthGateOutcome::passed;
    }

    // Ends the wait early, as a supervisor that reports failure makes the remaining time
    // pointless.
    if (heartbeat_reports_failed(user_data_root)) {
      return give_up(kSupervisorFailedError, HealthGateOutcome::supervisor_failed);
    }
    // Checked only between attempts, so the gate can run past the deadline. With the defaults, an
    // attempt that fails at 44.9 s is followed by a 0.7 s pause and another probe at 45.6 s, which
    // can still pass.
    if (std::chrono::steady_clock::now() >= deadline) {
      return give_up(kHealthGateTimeoutError, HealthGateOutcome::timed_out);
    }
    std::this_thread::sleep_for(options.pause);
  }
}

void start_panel_health_gate(std::shared_ptr<ui::Window> window, DesktopLayout layout, HealthGateOptions options) {
  start_detached_thread("health gate", [window = std::move(window), layout = std::move(layout),
                                        options = std::move(options)] {
    (void)run_panel_health_gate(window, layout, options);
  });
}

void wire_panel_health_gate(RuntimeStarters& starters) {
  // The starter passes no options, so the gate runs with the defaults of HealthGateOptions.
  starters.start_health_gate = [](std::shared_ptr<ui::Window> window, const DesktopLayout& layout) {
    start_panel_health_gate(std::move(window), layout);
  };
}

}  // namespace korvel
