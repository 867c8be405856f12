// korvel_operator.exe: the Tarnbo desktop shell on Windows.
//
// Exit codes of its own, besides 0 (every regular exit path) and 1 (a fatal
// error, its message on standard error):
//   3  the Microsoft Edge WebView2 Runtime is not installed: one line in the
//      supervisor log and a message box that says what to install;
//   4  the web view could not be started after the window was built: one
//      line in the supervisor log and a message box; the panel runtime is
//      stopped first, as on any exit.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include <shellapi.h>

#include "app_configuration.h"
#include "desktop_handlers.h"
#include "signals/desktop_signals.h"
#include "korvel/diagnostics/command.h"
#include "fatal.h"
#include "korvel/paths/desktop_layout.h"
#include "korvel/state/state_files.h"
#include "korvel/supervision/desktop_runtime.h"
#include "korvel/ui/win32_app.h"
#include "panel_health_gate.h"
#include "runtime_starters.h"
#include "runtime_supervision.h"
#include "web_view_runtime_messages.h"

namespace {

std::wstring wide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Logs, then tells the user; the message box blocks until it is dismissed.
void report(const korvel::DesktopLayout& layout, const std::string& log_line, const std::string& message) {
  std::fprintf(stderr, "%s\n", log_line.c_str());
  (void)korvel::append_supervisor_log(layout.user_data_root, log_line);
  MessageBoxW(nullptr, wide(message).c_str(), wide(korvel::desktop_app_config().product_name).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

// The command line as UTF-8 (the narrow argv of a Windows program is in the
// ANSI code page).
std::vector<std::string> utf8_arguments() {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide_arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide_arguments) return out;
  for (int i = 0; i < count; ++i) {
    const std::wstring argument(wide_arguments[i]);
    const int size = WideCharToMultiByte(CP_UTF8, 0, argument.data(), static_cast<int>(argument.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argument.data(), static_cast<int>(argument.size()), text.data(), size, nullptr,
                        nullptr);
    out.push_back(std::move(text));
  }
  LocalFree(wide_arguments);
  return out;
}

}  // namespace

int main() {
  using namespace korvel;

  // --diagnostics FILE: the bundle, without window, runtime or panel (the
  // WebView2 runtime is only described, never started).
  const std::vector<std::string> arguments = utf8_arguments();
  if (diagnostics_requested(arguments)) {
    auto located = ui::locate_webview2_runtime();
    return run_diagnostics_command(arguments, resolve_desktop_layout().layout, "WebView2",
                                   located ? located->description : "not installed: " + located.error());
  }

  // 1. The desktop runtime: the layout, resolved from the environment here
  // and nowhere else, the panel-process slot (empty) and the shell-exiting
  // flag (false).
  const DesktopRuntime runtime = desktop_runtime(resolve_desktop_layout());

  // Without a web view there is no window to show: look for its runtime
  // before anything else starts.
  auto web_view = ui::locate_webview2_runtime();
  if (!web_view) {
    report(runtime.layout, web_view_runtime_missing_log_line(web_view.error()),
           web_view_runtime_missing_message(web_view.error()));
    return kExitWebViewRuntimeMissing;
  }

  // The long-lived parts started from the setup hook.
  RuntimeStarters starters;
  wire_runtime_supervision(starters);
  wire_panel_health_gate(starters);
  starters.start_desktop_signals = start_desktop_signals;

  ui::Win32Options options;
  options.create_environment = web_view->create_environment;
  // Log off or shut down: the tray's quit path.
  options.on_session_end = [&runtime](ui::App& app) { quit_from_tray(app, runtime); };
  options.on_web_view_failed = [&runtime](ui::App& app, const std::string& error) {
    report(runtime.layout, web_view_failed_log_line(error), web_view_failed_message(error));
    app.exit(kExitWebViewFailed);
  };

  // 2-4. Tray, handlers, configuration; building creates the window "main"
  // on "startup.html" and runs the setup hook.
  auto app = ui::build_win32_app(desktop_app_config(), desktop_handlers(runtime, starters), std::move(options));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    fatal_error("error while building Tarnbo application");
  }

  // 5. The event loop; the process ends through one of the exit paths.
  (*app)->run();
  return 0;
}
