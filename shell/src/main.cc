// korvel_operator: the Tarnbo desktop shell.
#include <cstdio>
#include <string>
#include <vector>

#include "app_configuration.h"
#include "desktop_handlers.h"
#include "signals/desktop_signals.h"
#include "korvel/diagnostics/command.h"
#include "fatal.h"
#include "korvel/paths/desktop_layout.h"
#include "korvel/platform/host_env.h"
#include "korvel/supervision/desktop_runtime.h"
#include "korvel/ui/gtk_app.h"
#include "panel_health_gate.h"
#include "quit_signals.h"
#include "runtime_starters.h"
#include "runtime_supervision.h"

int main(int argc, char** argv) {
  using namespace korvel;

  // The user-data root holds secrets (settings file, sessions): what the
  // shell and the runtime it starts create there is the user's alone.
  make_new_files_private();

  // --diagnostics FILE: the bundle, without window, runtime or panel.
  const std::vector<std::string> arguments(argv, argv + argc);
  if (diagnostics_requested(arguments)) {
    return run_diagnostics_command(arguments, resolve_desktop_layout().layout, "WebKitGTK", ui::webkit_version_text());
  }

  // 1. The desktop runtime: the layout, resolved from the environment here
  // and nowhere else, the panel-process slot (empty) and the shell-exiting
  // flag (false).
  const DesktopRuntime runtime = desktop_runtime(resolve_desktop_layout());

  // The long-lived parts started from the setup hook.
  RuntimeStarters starters;
  wire_runtime_supervision(starters);
  wire_panel_health_gate(starters);
  starters.start_desktop_signals = start_desktop_signals;

  // Termination signals take the tray's quit path once the loop runs.
  std::unique_ptr<ui::App> built;
  install_quit_signal_handlers([&](int) {
    if (built) quit_from_tray(*built, runtime);
  });

  // 2-4. Tray, handlers, configuration; building creates the window "main"
  // on "startup.html" and runs the setup hook.
  auto app = ui::build_gtk_app(desktop_app_config(), desktop_handlers(runtime, starters));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    fatal_error("error while building Tarnbo application");
  }

  // 5. The event loop; the process ends through one of the exit paths.
  built = std::move(*app);
  built->run();
  return 0;
}
