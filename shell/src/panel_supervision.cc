/*
 * Fills two of the start-up hooks with lambdas that capture nothing, so the panel slot and
 * shell-exiting flag reach the supervisor and the shutdown only as call arguments.
 */
#include "panel_supervision.h"

#include <cstdio>
#include <memory>

#include "korvel/managed_shutdown.h"
#include "korvel/supervisor.h"

namespace korvel {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
  // A view need not end in NUL, so the precision bounds the read: "ready" prints with precision 5.
  std::fprintf(stream, "%.*s\n", static_cast<int>(line.size()), line.data());
  // Standard output is usually fully buffered when it is not a terminal; without the flush, lines
  // would arrive late.
  std::fflush(stream);
}

}  // namespace

ConsoleLines standard_stream_lines() {
  return {[](std::string_view line) { write_line(stdout, line); },
          [](std::string_view line) { write_line(stderr, line); }};
}

void wire_panel_supervision(PanelRuntimeHooks& hooks) {
  hooks.start_supervision = [](const std::string& user_data_root, const std::string& app_root,
                               SharedPanelProcessSlot slot, ShellExitingFlag shell_exiting) {
    SupervisorOptions options;
    options.console = standard_stream_lines();
    run_supervisor(user_data_root, app_root, shell_exiting, slot, std::make_shared<SupervisorState>(),
                   std::move(options));
  };
  hooks.shutdown_panel = [](SharedPanelProcessSlot slot, ShellExitingFlag shell_exiting) {
    return shutdown_managed_panel(slot, shell_exiting);
  };
}

}  // namespace korvel
