#pragma once
// What the desktop tells the seller beside the window: the tray's state of the
// reception and the panel's notifications. One thread reads the supervisor
// folder every second (the heartbeat, the panel's desktop_state.json and its
// desktop_notifications/), shows a changed state in the tray, and shows the
// notifications that are due while the seller is not looking at the window.
#include <memory>
#include <string>
#include <string_view>

#include "korvel/desktop_state/notifications.h"
#include "korvel/desktop_state/tray_state.h"
#include "korvel/paths/desktop_layout.h"
#include "korvel/ui/app.h"

namespace korvel {

inline constexpr std::string_view kTrayStateLog = "tray state: ";
inline constexpr std::string_view kNotificationsUnavailableLog = "desktop notifications unavailable: ";
inline constexpr std::string_view kNotificationInWindowLog = "desktop notification left to the window: ";

class DesktopSignals {
 public:
  DesktopSignals(ui::App& app, DesktopLayout layout);
  // One round at time `now`: the tray's state, then the notifications.
  void tick(double now);
  const TrayState& tray_state() const { return state_; }

 private:
  ui::App& app_;
  DesktopLayout layout_;
  std::optional<TrayState> shown_;
  TrayState state_;
  NotificationPacer pacer_;
};

// The status the tray shows for a state: its name, tooltip and icon.
ui::TrayStatus tray_status_for(const TrayState& state);

// "window.__korvelOpenConversation && window.__korvelOpenConversation(<id as a JSON string>);"
std::string open_conversation_script(std::string_view conversation_id);

// A notification was activated: the main window comes up, on the conversation.
void open_notification_target(ui::App& app, const std::string& target);

// Starts the detached thread (every kTrayWatchIntervalMilliseconds) and returns.
void start_desktop_signals(ui::App& app, const DesktopLayout& layout);

}  // namespace korvel
