/*
 * Polls the supervisor folder on a detached thread and turns what it finds into tray updates and
 * notifications. Each round decides the tray state and passes it on only if it differs from the
 * one last shown, then claims new notification files, feeds them to the pacer and handles what is
 * due.
 */
#include "signals/desktop_signals.h"

#include <chrono>
#include <thread>

#include "app_configuration.h"
#include "desktop_handlers.h"
#include "korvel/ui/embedded_files.h"
#include "korvel/platform/thread_name.h"
#include "korvel/state/state_files.h"
#include "korvel/version.h"

namespace korvel {

ui::TrayStatus tray_status_for(const TrayState& state) {
  ui::TrayStatus status;
  status.name = std::string(tray_state_name(state.kind));
  status.tooltip = tray_tooltip(kProductName, state);
  if (const EmbeddedFile* icon = find_embedded_file(icon_assets::files(), tray_icon_path(state.kind))) {
    status.icon_png = icon->bytes;
  }
  return status;
}

std::string open_conversation_script(std::string_view conversation_id) {
  // Dumping the id as JSON quotes and escapes it, so a quote or line break inside it stays part of
  // one string literal; ill-formed UTF-8 is replaced instead of making dump throw.
  const std::string id = nlohmann::ordered_json(std::string(conversation_id))
                             .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return "window.__korvelOpenConversation && window.__korvelOpenConversation(" + id + ");";
}

void open_notification_target(ui::App& app, const std::string& target) {
  show_main_window(app);
  if (target.empty()) return;
  if (const auto window = app.get_window(kMainWindowLabel)) (void)window->eval(open_conversation_script(target));
}

DesktopSignals::DesktopSignals(ui::App& app, DesktopLayout layout) : app_(app), layout_(std::move(layout)) {}

void DesktopSignals::tick(double now) {
  state_ = decide_tray_state(read_tray_facts(layout_, now));
  if (!shown_ || *shown_ != state_) {
    // Must be worked out before shown_ is overwritten. A change within the same kind still updates
    // the tray but adds no log line.
    const bool kind_changed = !shown_ || shown_->kind != state_.kind;
    shown_ = state_;
    app_.set_tray_status(tray_status_for(state_));
    if (kind_changed) {
      (void)append_supervisor_log(layout_.user_data_root, std::string(kTrayStateLog) +
                                                              std::string(tray_state_name(state_.kind)));
    }
  }

  for (const PanelNotification& event : claim_panel_notifications(layout_).valid) pacer_.add(event, now);
  for (const ShownNotification& due : pacer_.due(now)) {
    if (app_.window_attended(kMainWindowLabel)) {
      (void)append_supervisor_log(layout_.user_data_root, std::string(kNotificationInWindowLog) + due.kind);
      // The pacer has already given this one up, so it is not shown later either.
      continue;
    }
    app_.show_notification(ui::Notification{due.title, due.body, due.target});
  }
}

void start_desktop_signals(ui::App& app, const DesktopLayout& layout) {
  // The loop has no end, so app, held by reference, must outlive the thread; layout is copied.
  std::thread([&app, layout] {
    name_current_thread("desktop-signals");
    DesktopSignals signals(app, layout);
    for (;;) {
      signals.tick(get_timestamp());
      std::this_thread::sleep_for(std::chrono::milliseconds(kTrayWatchIntervalMilliseconds));
    }
  }).detach();
}

}  // namespace korvel
