#pragma once
// The window layer: one application, its windows, a tray
// and a page-to-host bridge. The start-up code speaks only to this interface;
// each backend (GTK + WebKitGTK, headless for tests) implements it once.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/ui/bridge.h"
#include "korvel/ui/embedded_files.h"
#include "korvel/ui/status.h"

namespace korvel::ui {

struct TrayMenuItem {
  std::string id;
  std::string title;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string first_page;  // path of a compiled-in asset, e.g. "startup.html"
  int width = 800;         // initial inner size in logical pixels
  int height = 600;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::vector<TrayMenuItem> tray_menu;
  std::string tray_tooltip;
  std::span<const unsigned char> tray_icon_png;
  std::span<const unsigned char> window_icon_png;
  std::span<const EmbeddedFile> assets;  // served to the window under kAssetOrigin
};

// Origin under which the compiled-in assets are served to the web view: a
// custom scheme on WebKitGTK; on WebView2, which intercepts only http(s)
// requests, an https origin whose host name is reserved never to resolve
// (RFC 2606), answered by the backend's web-resource filter.
#ifdef _WIN32
inline constexpr std::string_view kAssetOrigin = "https://korvel.invalid";
#else
inline constexpr std::string_view kAssetOrigin = "korvel://localhost";
#endif

// What the tray icon shows: a picture and a tooltip (the reception's state).
struct TrayStatus {
  std::string name;                        // the state's stable name, for logs and tests
  std::string tooltip;
  std::span<const unsigned char> icon_png;  // compiled-in bytes; empty keeps the picture
};

// A desktop notification. Activating it (its action on Linux, a click on
// the balloon on Windows) reports `target` to Handlers::on_notification.
struct Notification {
  std::string title;
  std::string body;
  std::string target;  // what to open: a conversation id, or empty for the window alone
};

enum class TrayEventKind { left_click, double_click, right_click, menu_item };

struct TrayEvent {
  TrayEventKind kind;
  std::string menu_id;  // set for menu_item
};

enum class WindowEventKind { close_requested, destroyed };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Refuses a pending close request; the window stays as it is.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

enum class RunEventKind {
  exit_requested,  // the last window is gone or exit() was called; may be refused
  exit,            // the event loop is ending; the process ends after the handler
};

class RunEvent {
 public:
  explicit RunEvent(RunEventKind kind) : kind_(kind) {}
  RunEventKind kind() const { return kind_; }
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  RunEventKind kind_;
  bool exit_prevented_ = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Event-loop thread only.
  virtual Status show() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status hide() = 0;
  // Destroys the window without a close request.
  virtual void destroy() = 0;
  // Hands a script to the window's page. Callable from any thread; the script
  // runs later on the event-loop thread and is not awaited. Scripts handed over
  // before the first page has loaded run once it has. Fails when the window is gone.
  virtual Status eval(std::string script) = 0;
};

class App;

struct Handlers {
  // Runs once while the application is built, after the windows exist.
  std::function<void(App&)> setup;
  std::function<void(App&, const TrayEvent&)> on_tray_event;
  std::function<void(Window&, WindowEvent&)> on_window_event;
  std::function<void(App&, RunEvent&)> on_run_event;
  // The seller activated a notification (event-loop thread).
  std::function<void(App&, const std::string& target)> on_notification;
  // Notifications cannot be shown (no service); called once, on any thread.
  std::function<void(const std::string& reason)> on_notification_unavailable;
  // Page commands by name; a call of any other name is rejected.
  std::map<std::string, CommandHandler, std::less<>> commands;
};

class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // The framework's clean-up before the process ends: removes the tray icon.
  virtual void cleanup_before_exit() = 0;
  // Asks the event loop to end with `code`: exit_requested, then exit follow.
  virtual void exit(int code) = 0;
  // Ends the process at once with `code` (after flushing standard streams).
  virtual void exit_process(int code) = 0;
  // Shows `status` in the tray icon. Callable from any thread.
  virtual void set_tray_status(TrayStatus status) = 0;
  // Shows a desktop notification; callable from any thread. Where the
  // desktop has no notification service it is dropped, and the first such
  // drop is reported to Handlers::on_notification_unavailable.
  virtual void show_notification(Notification notification) = 0;
  // Whether the seller looks at the window: shown and focused. Event-loop
  // thread or any thread (a snapshot).
  virtual bool window_attended(std::string_view label) = 0;
  // Runs the event loop on the calling thread. The GTK backend never returns.
  virtual void run() = 0;
};

}  // namespace korvel::ui
