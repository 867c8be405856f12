#pragma once
// The Windows backend: a Win32 top-level window hosting WebView2, a
// notification-area tray icon (Shell_NotifyIconW), compiled-in assets served
// through a web-resource filter under kAssetOrigin, and the bridge over
// WebView2's web messages.
#include <windows.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/ui/app.h"
#include "korvel/ui/webview2.h"

namespace korvel::ui {

// Starts creating a WebView2 environment whose profile lives in
// `user_data_folder`; the handler is called on this thread's message loop.
// Returns the runtime's immediate answer.
using WebView2EnvironmentFactory = std::function<HRESULT(
    const std::wstring& user_data_folder,
    webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)>;

// Where the WebView2 runtime was found, and how to start it.
struct WebView2Runtime {
  WebView2EnvironmentFactory create_environment;
  std::string description;  // for diagnostics: library and version
};

// Finds the WebView2 runtime at run time: the loader library
// WebView2Loader.dll beside the program when it is there (it finds an
// Evergreen or a fixed-version runtime by itself), else the Evergreen runtime
// registered for the machine or the user (EdgeUpdate's client key for the
// WebView2 runtime, value "pv"). Fails with a text saying what is missing.
std::expected<WebView2Runtime, std::string> locate_webview2_runtime();

struct Win32Options {
  // The WebView2 environment; locate_webview2_runtime() by default.
  WebView2EnvironmentFactory create_environment;
  // The web view's own profile (cache, storage); by default
  // %LOCALAPPDATA%\<identifier>\WebView2.
  std::wstring web_data_folder;
  // Called on the window thread when the web view cannot be started after
  // the application was built (the environment or the controller failed).
  std::function<void(App&, const std::string& error)> on_web_view_failed;
  // Called on the window thread when the Windows session ends (log off,
  // shut down, restart).
  std::function<void(App&)> on_session_end;
  // Ends the process for App::exit_process (after the standard streams are
  // flushed); std::_Exit by default. Tests record the code instead.
  std::function<void(int code)> end_process;
};

class Win32App;

// Creates the window on its first page and the tray icon, starts the web view
// and calls the setup hook. Fails when the window cannot be created.
std::expected<std::unique_ptr<Win32App>, std::string> build_win32_app(AppConfig config, Handlers handlers,
                                                                      Win32Options options = {});

// What tests and the entry point see of the backend beyond App.
class Win32App : public App {
 public:
  // Runs queued window-thread work and pending messages until `done` returns
  // true or `timeout` passes; returns the last value of `done`. For tests,
  // which play the event loop themselves.
  virtual bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) = 0;
  // The top-level window of `label`, or nullptr.
  virtual HWND window_handle(std::string_view label) const = 0;
  // The hidden window that owns the tray icon, and the message it receives
  // for the icon's mouse events.
  virtual HWND tray_window_handle() const = 0;
  virtual UINT tray_callback_message() const = 0;
  virtual bool tray_icon_shown() const = 0;
  // True when the shell took notification-icon version 4 (events in the low
  // word of lparam); otherwise the icon gets plain mouse messages.
  virtual bool tray_uses_version4() const = 0;
  // How many times the icon was (re-)added to the notification area.
  virtual int tray_icon_adds() const = 0;
  // Replaces the tray menu's selection for tests: called with the menu
  // instead of tracking it on screen; returns the chosen item's command id
  // (0 for none).
  virtual void set_tray_menu_chooser(std::function<UINT(HMENU)> chooser) = 0;
  // What the icon shows now (window thread): its tooltip and picture, and
  // the titles of the balloons it has shown.
  virtual std::wstring tray_tooltip() const = 0;
  virtual HICON tray_icon() const = 0;
  virtual std::vector<std::wstring> tray_balloon_titles() const = 0;
};

}  // namespace korvel::ui
