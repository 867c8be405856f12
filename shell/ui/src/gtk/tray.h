#pragma once
// The tray icon of the GTK backend. Where a StatusNotifier host runs (KDE,
// GNOME with the AppIndicator extension, most panels) the icon is a
// StatusNotifierItem on the session bus with its menu exported over
// com.canonical.dbusmenu; otherwise it is an XEmbed status icon. The icon moves
// between the two when a host appears or goes away.
#include <functional>
#include <memory>

#include "korvel/ui/app.h"

namespace korvel::ui::gtk {

class Tray {
 public:
  using EventSink = std::function<void(const TrayEvent&)>;
  Tray(const AppConfig& config, EventSink sink);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows a new picture (empty: keep it) and tooltip on both routes.
  void set_status(const TrayStatus& status);

  // Removes the icon from the screen and the bus; idempotent.
  void remove();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvel::ui::gtk
