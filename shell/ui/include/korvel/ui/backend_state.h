#pragma once
// What every window backend (GTK, Win32, headless) keeps the same way, without
// any GUI: its windows by label, a window's scripts held until its first page
// has loaded, and the order of the run and window events around closing a
// window and ending the event loop. A backend calls these from its own
// event-loop thread unless a comment says otherwise.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/ui/app.h"

namespace korvel::ui {

// The application's windows. Safe from any thread.
template <class W>
class WindowList {
 public:
  void add(std::shared_ptr<W> window) {
    std::lock_guard lock(mutex_);
    windows_.push_back(std::move(window));
  }
  std::shared_ptr<W> find(std::string_view label) const {
    std::lock_guard lock(mutex_);
    const auto it = std::ranges::find_if(windows_, [&](const auto& w) { return w->label() == label; });
    return it == windows_.end() ? nullptr : *it;
  }
  // Drops the window of `label`; true when no window is left (the backend
  // then asks to end the event loop).
  bool remove(std::string_view label) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
    return windows_.empty();
  }
  std::vector<std::shared_ptr<W>> all() const {
    std::lock_guard lock(mutex_);
    return windows_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<W>> windows_;
};

// A window's scripts: those handed over before its first page has loaded wait
// and run in order once it has; later ones run at once; none after the window
// is gone.
class PageScripts {
 public:
  // The script back when it may run now; nothing when it was kept or dropped.
  std::optional<std::string> admit(std::string script);
  // The first page has loaded: the kept scripts, in order (nothing on later loads).
  std::vector<std::string> page_loaded();
  // The window is gone: kept scripts are dropped, later ones too.
  void window_gone();
  bool page_ready() const { return page_ready_; }

 private:
  bool page_ready_ = false;
  bool gone_ = false;
  std::vector<std::string> pending_;
};

// The end of the event loop: exit_requested (which the handler may refuse),
// then, once, exit, the framework's clean-up and the end of the process with
// the requested code.
class ExitSequence {
 public:
  // Asks the run-event handler; true when the exit goes ahead (the backend
  // then ends its loop), with `code` kept for the end.
  bool request(App& app, const Handlers& handlers, int code);
  // The loop has ended: the exit event, the clean-up, then
  // App::exit_process with the kept code. Only the first call does anything.
  void finish(App& app, const Handlers& handlers);
  bool finished() const { return finished_; }
  int code() const { return code_; }

 private:
  int code_ = 0;
  bool finished_ = false;
};

// The close button: close_requested to the window-event handler; true when
// the window may close (nobody refused).
bool close_allowed(Window& window, const Handlers& handlers);
// The window is gone: destroyed to the window-event handler.
void tell_destroyed(Window& window, const Handlers& handlers);

}  // namespace korvel::ui
