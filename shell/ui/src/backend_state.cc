/*
 * Holds back page scripts until they can run, and sequences window close and program exit for a
 * backend. Scripts given before the first load wait in order, and page_loaded() hands them back
 * for the caller to run. Exit has two stages: a handler can veto request(), but not finish().
 */
#include "korvel/ui/backend_state.h"

#include <utility>

namespace korvel::ui {

std::optional<std::string> PageScripts::admit(std::string script) {
  if (gone_) return std::nullopt;
  if (page_ready_) return script;
  pending_.push_back(std::move(script));
  return std::nullopt;
}

std::vector<std::string> PageScripts::page_loaded() {
  if (gone_ || page_ready_) return {};
  page_ready_ = true;
  return std::exchange(pending_, {});
}

void PageScripts::window_gone() {
  gone_ = true;
  pending_.clear();
}

bool ExitSequence::request(App& app, const Handlers& handlers, int code) {
  RunEvent requested(RunEventKind::exit_requested);
  if (handlers.on_run_event) handlers.on_run_event(app, requested);
  if (requested.exit_prevented()) return false;
  // A vetoed request leaves the earlier code in place.
  code_ = code;
  return true;
}

void ExitSequence::finish(App& app, const Handlers& handlers) {
  if (finished_) return;
  // Set before the handler runs, so a nested call returns at once.
  finished_ = true;
  RunEvent exiting(RunEventKind::exit);
  if (handlers.on_run_event) handlers.on_run_event(app, exiting);
  app.cleanup_before_exit();
  app.exit_process(code_);
}

bool close_allowed(Window& window, const Handlers& handlers) {
  WindowEvent event(WindowEventKind::close_requested);
  if (handlers.on_window_event) handlers.on_window_event(window, event);
  return !event.close_prevented();
}

void tell_destroyed(Window& window, const Handlers& handlers) {
  WindowEvent event(WindowEventKind::destroyed);
  if (handlers.on_window_event) handlers.on_window_event(window, event);
}

}  // namespace korvel::ui
