#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), with a default action
// that reports the notification's target back. Without a session bus or a
// service the notifications are dropped, and the first drop is reported.
#include <functional>
#include <memory>
#include <string>

#include "korvel/ui/app.h"

namespace korvel::ui::gtk {

class Notifier {
 public:
  struct Callbacks {
    std::function<void(const std::string& target)> activated;    // main loop
    std::function<void(const std::string& reason)> unavailable;  // once
  };
  Notifier(const AppConfig& config, Callbacks callbacks);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Main loop only.
  void show(const Notification& notification);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::ui::gtk
