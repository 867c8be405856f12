// The panel runtime supervisor: heartbeat thread and panel loop.
//
// The loop, as explicit steps:
//   look      slot holds a child: running -> sleep and look again;
//             ended or query failed -> log, go on to start
//   start     restart limit reached -> "failed", end;
//             else "activating", delete the marker, discover, configure, spawn
//   started   publish "running", put the child into the slot (or stop it if a
//             shutdown began meanwhile), sleep, look again
// The shell-exiting flag ends the loop at every check. The state lock and the
// slot lock are never held together.
#include "korvel/supervision/supervisor.h"

#include <thread>
#include <utility>

#include "korvel/supervision/panel_env.h"
#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/paths/runtime_paths.h"
#include "korvel/state/state_files.h"
#include "korvel/platform/thread_name.h"

namespace korvel {

namespace {

bool exiting(const SupervisorContext& context) { return context.runtime.shell_exiting->load(); }

void out_line(const SupervisorContext& context, const std::string& line) {
  if (context.options.console.out) context.options.console.out(line);
}
void err_line(const SupervisorContext& context, const std::string& line) {
  if (context.options.console.err) context.options.console.err(line);
}

void log_line(const SupervisorContext& context, const std::string& message) {
  (void)append_supervisor_log(context.runtime.layout.user_data_root, message);
}

void set_failed(const SupervisorContext& context) {
  std::lock_guard lock(context.state->lock);
  context.state->status = kStatusFailed;
  context.state->child_pid.reset();
}

// Step 2 of the loop: true when the slot holds no live child any more (so a
// start is due), false when the shell-exiting flag ended the wait.
bool wait_while_child_runs(const SupervisorContext& context) {
  for (;;) {
    {
      std::lock_guard lock(context.runtime.panel_process->lock);
      auto& child = context.runtime.panel_process->child;
      if (!child) return true;
      auto ended = child->try_wait();
      if (!ended) {
        const std::string& error = ended.error().message;
        err_line(context, "Error waiting for panel process: " + error);
        log_line(context, "error waiting for panel process: " + error);
        return true;
      }
      if (ended->has_value()) {
        std::string status = exit_status_text(**ended);
        out_line(context, "Panel process exited with status: " + status);
        log_line(context, "panel process exited with status: " + status);
        return true;
      }
    }
    context.options.clock.sleep_for(context.options.look_interval);
    if (exiting(context)) return false;
  }
}

// Step 4: false (and "failed") once the runtime has been started five times.
bool begin_start_attempt(const SupervisorContext& context) {
  std::lock_guard lock(context.state->lock);
  if (context.state->restart_count > kRestartLimit) {
    context.state->status = kStatusFailed;
    context.state->child_pid.reset();
    err_line(context, "Max restarts reached. Supervisor giving up.");
    log_line(context, "max restarts reached; supervisor giving up!");
    return false;
  }
  context.state->status = kStatusActivating;
  return true;
}

// Steps 6 to 8: discovery, environment, log, start.
Result<ChildProcess> start_runtime(const SupervisorContext& context) {
  auto command = build_panel_command(context.runtime.layout.app_root, context.options.host);
  if (!command) return std::unexpected(command.error());
  configure_panel_env(*command, context.runtime.layout.user_data_root);
  if (auto logging = configure_panel_logging(*command, context.runtime.layout.user_data_root); !logging) {
    return std::unexpected(logging.error());
  }
  return context.options.start_process(*command);
}

// Step 10: publish the new child, then hand it to the slot. A shutdown that
// began after the last look has already emptied the slot and will not come
// back for this child, so it is stopped here the same cooperative way.
void adopt_child(const SupervisorContext& context, ChildProcess child) {
  std::uint32_t pid = child.id();
  {
    std::lock_guard lock(context.state->lock);
    context.state->child_pid = pid;
    context.state->status = kStatusRunning;
    context.state->restart_count += 1;
  }
  {
    std::lock_guard lock(context.runtime.panel_process->lock);
    if (exiting(context)) {
      log_line(context, "shutdown began while panel process " + std::to_string(pid) + " was starting; stopping it");
      const auto& options = context.options;
      stop_panel_child(child, context.runtime.layout, ShutdownOptions{options.stop_limits, options.clock});
      return;
    }
    // Releases the previous child's handle (without signalling it).
    context.runtime.panel_process->child = std::make_shared<ChildProcess>(std::move(child));
  }
  out_line(context, "Panel process started with PID: " + std::to_string(pid));
  log_line(context, "panel process started with PID: " + std::to_string(pid));
}

}  // namespace

std::string choose_runtime_interpreter(std::string_view app_root, const HostEnv& host) {
  // The launcher's hand-over to a capable interpreter follows the same rule
  // (panel/utils/desktop_layout.py).
  const InterpreterRule& rule = shared_names().interpreter(kNativePathStyle);
  if (auto configured = env_var_if_set(host, rule.variable)) {
    std::string trimmed = trim_white_space(*configured);
    if (!trimmed.empty()) return trimmed;
  }
  for (const std::string& candidate : DesktopLayout{.app_root = std::string(app_root), .user_data_root = {}}.interpreter_candidates()) {
    if (is_regular_file(candidate)) return candidate;
  }
  return rule.search_path_name;
}

Result<ProcessSpec> build_panel_command(std::string_view app_root, const HostEnv& host) {
  ProcessSpec command;
  command.working_dir = std::string(app_root);
  std::string script = DesktopLayout{.app_root = std::string(app_root)}.operator_source_entry();
  if (path_exists(script)) {
    command.program = choose_runtime_interpreter(app_root, host);
    command.arguments = {script, "--daemon"};
    return command;
  }
  std::string exe_name(operator_runtime_exe_name());
  std::string candidate = join_path(app_root, exe_name);
  if (!path_exists(candidate)) {
    return std::unexpected(Error{"operator runtime not found in " + std::string(app_root) +
                                     " (expected " + shared_names().source_entry + " or " + exe_name + ")",
                                 ENOENT});
  }
  if (auto own = host.current_exe_path(); own && same_path(candidate, *own)) {
    return fail("refusing to start current Tarnbo shell as panel runtime: " + candidate);
  }
  command.program = candidate;
  command.arguments = {"--daemon"};
  return command;
}

void run_heartbeat_loop(const SupervisorContext& context) {
  for (;;) {
    std::string status;
    std::optional<std::uint32_t> child_pid;
    {
      std::lock_guard lock(context.state->lock);
      status = context.state->status;
      child_pid = context.state->child_pid;
    }
    if (auto written = write_supervisor_heartbeat(context.runtime.layout.user_data_root, context.runtime.layout.app_root, child_pid, status);
        !written) {
      err_line(context, "Failed to write supervisor heartbeat: " + written.error().message);
    }
    context.options.clock.sleep_for(context.options.heartbeat_period);
  }
}

void run_panel_loop(const SupervisorContext& context) {
  if (exiting(context)) return;
  for (;;) {
    if (!wait_while_child_runs(context)) return;
    if (exiting(context)) return;
    if (!begin_start_attempt(context)) return;

    remove_shutdown_marker(context.runtime.layout.user_data_root);

    auto child = start_runtime(context);
    if (!child) {
      err_line(context, "Failed to start panel process: " + child.error().message);
      log_line(context, "failed to start panel process: " + child.error().message);
      set_failed(context);
      return;
    }
    adopt_child(context, std::move(*child));

    context.options.clock.sleep_for(context.options.look_interval);
    if (exiting(context)) return;
  }
}

void run_supervisor(const DesktopRuntime& runtime, const SharedSupervisorState& state, SupervisorOptions options) {
  auto context = std::make_shared<SupervisorContext>(SupervisorContext{runtime, state, std::move(options)});
  const DesktopLayout& layout = runtime.layout;
  if (auto written = write_supervisor_heartbeat(layout.user_data_root, layout.app_root, std::nullopt, kStatusInitializing);
      !written) {
    err_line(*context, "Failed to write initial supervisor heartbeat: " + written.error().message);
  }
  std::thread([context] {
    name_current_thread("kv-heartbeat");
    run_heartbeat_loop(*context);
  }).detach();
  std::thread([context] {
    name_current_thread("kv-panel-loop");
    run_panel_loop(*context);
  }).detach();
}

}  // namespace korvel
