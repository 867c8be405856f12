#pragma once
// A StatusNotifierItem (org.kde.StatusNotifierItem) with a dbusmenu menu.
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "korvel/ui/app.h"

namespace korvel::ui::gtk {

class SniItem {
 public:
  struct Callbacks {
    std::function<void()> activate;                  // primary click
    std::function<void()> context_menu;              // the host asks the item to show its menu
    std::function<void(const std::string&)> menu_item;
    std::function<void(bool)> hosted_changed;        // registered with a watcher, or not any more
  };

  // nullptr when there is no session bus.
  static std::unique_ptr<SniItem> start(const AppConfig& config, Callbacks callbacks);
  ~SniItem();

  // A new picture (empty: keep it) and tooltip; tells the host through
  // NewIcon and NewToolTip.
  void set_status(std::span<const unsigned char> icon_png, const std::string& tooltip);

  struct Impl;

 private:
  explicit SniItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::ui::gtk
