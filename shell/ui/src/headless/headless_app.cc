/*
 * Plays a window, a tray and a notification service in memory, so that application code runs
 * without a window system and its effects can be read back afterwards. build_headless_app makes
 * the app and, if asked, one window, then runs the setup handler. Window state, scripts, tray
 * statuses and notifications are guarded by the app's one mutex_, which the windows reach through
 * a weak reference to the app. Handlers are called with that mutex released. Destroying a window
 * leads to exit(0), and the played event loop finishes inside the exit call.
 */
#include "korvel/ui/headless_app.h"

#include <algorithm>
#include <utility>

namespace korvel::ui {

HeadlessApp::HeadlessApp(AppConfig config, Handlers handlers, HeadlessOptions options)
    : config_(std::move(config)), handlers_(std::move(handlers)), options_(options) {}

std::expected<std::shared_ptr<HeadlessApp>, std::string> build_headless_app(AppConfig config, Handlers handlers,
                                                                            HeadlessOptions options) {
  if (config.window.label.empty()) return std::unexpected("the window needs a label");
  auto app = std::make_shared<HeadlessApp>(std::move(config), std::move(handlers), options);
  if (options.create_window) {
    app->windows_.add(std::make_shared<HeadlessWindow>(app, app->config_.window.label, options.hide_fails));
  }
  if (app->handlers_.setup) app->handlers_.setup(*app);
  return app;
}

std::shared_ptr<Window> HeadlessApp::get_window(std::string_view label) { return window(label); }

std::shared_ptr<HeadlessWindow> HeadlessApp::window(std::string_view label) const { return windows_.find(label); }

void HeadlessApp::cleanup_before_exit() { ++cleanups_; }

void HeadlessApp::exit(int code) {
  // With no loop to wait for, exit() runs straight through: when request() returns true, finish()
  // has been called before exit() returns. When it returns false, nothing is finished.
  if (exit_.request(*this, handlers_, code)) end_event_loop();
}

// The played event loop ends at once.
void HeadlessApp::end_event_loop() {
  exit_event_seen_ = true;
  exit_.finish(*this, handlers_);
}

void HeadlessApp::exit_process(int code) {
  std::lock_guard lock(mutex_);
  // The process keeps running and the first code stays: exit_process(3) followed by
  // exit_process(0) leaves exit_code() at 3.
  if (!exit_code_) exit_code_ = code;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void HeadlessApp::set_tray_status(TrayStatus status) {
  {
    std::lock_guard lock(mutex_);
    tray_statuses_.push_back(std::move(status));
  }
  scripts_changed_.notify_all();
}

void HeadlessApp::show_notification(Notification notification) {
  if (!options_.notifications_available) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      // The flag is read and set under one lock, so of several threads that get here together one
      // alone sees first as true, and the handler hears of the missing service once.
      first = !unavailable_reported_;
      unavailable_reported_ = true;
    }
    if (first && handlers_.on_notification_unavailable) handlers_.on_notification_unavailable("no notification service");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    notifications_.push_back(std::move(notification));
  }
  scripts_changed_.notify_all();
}

bool HeadlessApp::window_attended(std::string_view label) {
  auto target = window(label);
  return target && target->visible() && target->focused() && !target->minimized() && !target->destroyed();
}

void HeadlessApp::activate_notification(std::size_t index) {
  std::string target;
  {
    std::lock_guard lock(mutex_);
    if (index >= notifications_.size()) return;
    // A copy is taken so that the handler below runs without the lock and can call methods that
    // take mutex_ themselves, such as show_notification.
    target = notifications_[index].target;
  }
  if (handlers_.on_notification) handlers_.on_notification(*this, target);
}

std::vector<TrayStatus> HeadlessApp::tray_statuses() const {
  std::lock_guard lock(mutex_);
  return tray_statuses_;
}

bool HeadlessApp::wait_for_tray_status(std::string_view name, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Compares with the latest status and not the history: if "busy" and "idle" are both pushed
  // before the waiter wakes, a wait for "busy" goes on until it comes again or the timeout ends it
  // with false.
  return scripts_changed_.wait_for(lock, timeout, [&] {
    return !tray_statuses_.empty() && tray_statuses_.back().name == name;
  });
}

std::vector<Notification> HeadlessApp::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

void HeadlessApp::fire_tray_event(const TrayEvent& event) {
  // The framework opens the menu on a right click, whatever the handler does.
  if (event.kind == TrayEventKind::right_click) ++tray_menu_opened_;
  if (handlers_.on_tray_event) handlers_.on_tray_event(*this, event);
}

bool HeadlessApp::click_close_button(std::string_view label) {
  auto target = window(label);
  if (!target || target->destroyed()) return false;
  // The handlers can refuse here, and the window then stays as it is; close_from_page skips this
  // question. Holding target keeps the window object alive while destroy() has it removed from
  // windows_.
  if (!close_allowed(*target, handlers_)) return false;
  target->destroy();
  return true;
}

void HeadlessApp::close_from_page(std::string_view label) {
  if (auto target = window(label)) target->destroy();
}

BridgeAnswer HeadlessApp::invoke(std::string_view label, std::string page_uri, std::string name,
                                 nlohmann::ordered_json args) {
  BridgeAnswer answer;
  bool answered = false;
  CommandReply reply([&](bool ok, std::string payload) {
    answered = true;
    answer = {ok, std::move(payload)};
  });
  CommandCall call{std::move(name), std::move(args), std::move(page_uri), std::string(label)};
  dispatch_command(*this, handlers_.commands, std::move(call), std::move(reply));
  if (!answered) return {false, "call still open"};
  return answer;
}

std::vector<std::string> HeadlessApp::scripts(std::string_view label) const {
  auto target = window(label);
  if (!target) return {};
  std::lock_guard lock(mutex_);
  return target->scripts_;
}

bool HeadlessApp::wait_for_scripts(std::string_view label, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
  auto target = window(label);
  if (!target) return false;
  std::unique_lock lock(mutex_);
  // eval() appends under the same mutex_ before it notifies, so no script slips in between the
  // check and the wait. A count of 0 succeeds at once; on timeout the result is whether the count
  // is reached by then.
  return scripts_changed_.wait_for(lock, timeout, [&] { return target->scripts_.size() >= count; });
}

void HeadlessApp::on_window_destroyed(std::string_view label) {
  if (windows_.remove(label)) exit(0);
}

HeadlessWindow::HeadlessWindow(std::weak_ptr<HeadlessApp> app, std::string label, bool hide_fails)
    : app_(std::move(app)), label_(std::move(label)), hide_fails_(hide_fails) {}

Status HeadlessWindow::show() {
  const auto app = app_.lock();
  if (!app) return fail("the application has ended");
  std::lock_guard lock(app->mutex_);
  if (destroyed_) return fail("window is destroyed");
  operations_.push_back("show");
  visible_ = true;
  return {};
}

Status HeadlessWindow::unminimize() {
  const auto app = app_.lock();
  if (!app) return fail("the application has ended");
  std::lock_guard lock(app->mutex_);
  if (destroyed_) return fail("window is destroyed");
  operations_.push_back("unminimize");
  minimized_ = false;
  return {};
}

Status HeadlessWindow::set_focus() {
  const auto app = app_.lock();
  if (!app) return fail("the application has ended");
  std::lock_guard lock(app->mutex_);
  if (destroyed_) return fail("window is destroyed");
  operations_.push_back("set_focus");
  // Focus follows the state at this moment: a hidden or minimized window records the call and
  // reports success but stays unfocused, so show() and unminimize() have to come first.
  focused_ = visible_ && !minimized_;
  return {};
}

Status HeadlessWindow::hide() {
  const auto app = app_.lock();
  if (!app) return fail("the application has ended");
  std::lock_guard lock(app->mutex_);
  // Recorded before either check, so a refused hide still appears in operations(); the other
  // operations are recorded after the destroyed check.
  operations_.push_back("hide");
  if (hide_fails_) return fail("the window system refused to hide the window");
  if (destroyed_) return fail("window is destroyed");
  visible_ = false;
  focused_ = false;
  return {};
}

void HeadlessWindow::minimize() {
  const auto app = app_.lock();
  if (!app) return;
  std::lock_guard lock(app->mutex_);
  minimized_ = true;
  focused_ = false;
}

void HeadlessWindow::destroy() {
  const auto app = app_.lock();
  if (!app) return;
  {
    std::lock_guard lock(app->mutex_);
    // A second call stops here, so the handlers are told once per window. The lock ends with this
    // block because the calls after it can reach code that takes mutex_ again.
    if (destroyed_) return;
    destroyed_ = true;
    visible_ = false;
    operations_.push_back("destroy");
  }
  tell_destroyed(*this, app->handlers_);
  app->on_window_destroyed(label_);
}

Status HeadlessWindow::eval(std::string script) {
  const auto app = app_.lock();
  if (!app) return fail("the application has ended");
  {
    std::lock_guard lock(app->mutex_);
    if (destroyed_) return fail("window is destroyed");
    scripts_.push_back(std::move(script));
  }
  app->scripts_changed_.notify_all();
  return {};
}

bool HeadlessWindow::visible() const {
  const auto app = app_.lock();
  // Without the app there is no mutex left to take, so the plain field is read; the other getters
  // do the same.
  if (!app) return visible_;
  std::lock_guard lock(app->mutex_);
  return visible_;
}
bool HeadlessWindow::minimized() const {
  const auto app = app_.lock();
  if (!app) return minimized_;
  std::lock_guard lock(app->mutex_);
  return minimized_;
}
bool HeadlessWindow::focused() const {
  const auto app = app_.lock();
  if (!app) return focused_;
  std::lock_guard lock(app->mutex_);
  return focused_;
}
bool HeadlessWindow::destroyed() const {
  const auto app = app_.lock();
  if (!app) return destroyed_;
  std::lock_guard lock(app->mutex_);
  return destroyed_;
}
std::vector<std::string> HeadlessWindow::operations() const {
  const auto app = app_.lock();
  if (!app) return operations_;
  std::lock_guard lock(app->mutex_);
  return operations_;
}

}  // namespace korvel::ui
