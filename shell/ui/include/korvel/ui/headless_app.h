#pragma once
// A backend without a display for tests: windows are records, evaluated scripts
// are kept per window, and the test plays the user and the event loop by firing
// tray, window, page and run events on its own thread.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/ui/app.h"
#include "korvel/ui/backend_state.h"

namespace korvel::ui {

struct HeadlessOptions {
  bool create_window = true;  // false: the configured window is missing
  bool hide_fails = false;    // Window::hide() reports an error
  bool notifications_available = true;  // false: the desktop has no notification service
};

struct BridgeAnswer {
  bool ok = false;
  std::string payload;  // JSON text of the value, or the rejection message
};

class HeadlessWindow;

class HeadlessApp final : public App, public std::enable_shared_from_this<HeadlessApp> {
 public:
  HeadlessApp(AppConfig config, Handlers handlers, HeadlessOptions options);

  std::shared_ptr<Window> get_window(std::string_view label) override;
  void cleanup_before_exit() override;
  void exit(int code) override;
  void exit_process(int code) override;
  void set_tray_status(TrayStatus status) override;
  void show_notification(Notification notification) override;
  bool window_attended(std::string_view label) override;
  void run() override {}

  // The user and the framework, played by the test.
  void fire_tray_event(const TrayEvent& event);
  // The window's close button. Returns true when the window was closed.
  bool click_close_button(std::string_view label);
  // The page closes its own window (no close request).
  void close_from_page(std::string_view label);
  // A page at `page_uri` in window `label` calls a host command.
  BridgeAnswer invoke(std::string_view label, std::string page_uri, std::string name,
                      nlohmann::ordered_json args = nlohmann::ordered_json::object());

  // The seller activates a shown notification (by its index in notifications()).
  void activate_notification(std::size_t index);

  // What happened.
  std::vector<TrayStatus> tray_statuses() const;
  // Waits until the tray shows a status named `name`.
  bool wait_for_tray_status(std::string_view name, std::chrono::milliseconds timeout) const;
  std::vector<Notification> notifications() const;
  std::vector<std::string> scripts(std::string_view label) const;
  // Waits until window `label` has received at least `count` scripts.
  bool wait_for_scripts(std::string_view label, std::size_t count, std::chrono::milliseconds timeout) const;
  std::shared_ptr<HeadlessWindow> window(std::string_view label) const;
  int tray_menu_opened() const { return tray_menu_opened_; }
  int cleanups() const { return cleanups_; }
  std::optional<int> exit_code() const;       // set when the process would have ended
  bool exit_event_seen() const { return exit_event_seen_; }
  const AppConfig& config() const { return config_; }

 private:
  friend class HeadlessWindow;
  friend std::expected<std::shared_ptr<HeadlessApp>, std::string> build_headless_app(AppConfig, Handlers,
                                                                                     HeadlessOptions);
  void on_window_destroyed(std::string_view label);
  void end_event_loop();

  AppConfig config_;
  Handlers handlers_;
  HeadlessOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable scripts_changed_;
  WindowList<HeadlessWindow> windows_;
  ExitSequence exit_;
  std::vector<TrayStatus> tray_statuses_;
  std::vector<Notification> notifications_;
  bool unavailable_reported_ = false;
  int tray_menu_opened_ = 0;
  int cleanups_ = 0;
  bool exit_event_seen_ = false;
  std::optional<int> exit_code_;
};

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessApp> app, std::string label, bool hide_fails);

  std::string label() const override { return label_; }
  Status show() override;
  Status unminimize() override;
  Status set_focus() override;
  Status hide() override;
  void destroy() override;
  Status eval(std::string script) override;

  void minimize();
  bool visible() const;
  bool minimized() const;
  bool focused() const;
  bool destroyed() const;
  // Window operations in the order they were called ("show", "unminimize", ...).
  std::vector<std::string> operations() const;

 private:
  friend class HeadlessApp;
  // Background threads of the start-up keep windows after a test has dropped
  // its application, so a window only borrows the application while it is alive.
  std::weak_ptr<HeadlessApp> app_;
  std::string label_;
  bool hide_fails_;
  bool visible_ = true;
  bool minimized_ = false;
  bool focused_ = true;
  bool destroyed_ = false;
  std::vector<std::string> operations_;
  std::vector<std::string> scripts_;
};

// Builds the application: creates the configured window (unless told not to)
// and calls the setup hook, as the GTK backend does.
std::expected<std::shared_ptr<HeadlessApp>, std::string> build_headless_app(AppConfig config, Handlers handlers,
                                                                            HeadlessOptions options = {});

}  // namespace korvel::ui
