#pragma once
// The notification-area icon of the Win32 backend: Shell_NotifyIconW with the
// configured two-item menu, left click and double click reported, a right
// click opening the menu, and the icon added again when the taskbar is
// re-created (Explorer restarted).
#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <string>
#include <vector>

#include "korvel/ui/app.h"

namespace korvel::ui::win32 {

class Tray {
 public:
  using EventSink = std::function<void(const TrayEvent&)>;
  using MenuChooser = std::function<UINT(HMENU)>;

  // `owner` is a top-level window (message-only windows do not receive the
  // taskbar's broadcast); it forwards `callback_message` and the
  // TaskbarCreated message to handle_message().
  Tray(HWND owner, UINT callback_message, const AppConfig& config, HICON icon, EventSink sink);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the icon; false when the shell refused it.
  bool add();
  // Removes the icon for good; idempotent.
  void remove();
  bool shown() const { return shown_; }
  int adds() const { return adds_; }
  bool version4() const { return version4_; }

  // True when the message was the tray's own (and is handled).
  bool handle_message(UINT message, WPARAM wparam, LPARAM lparam);

  void set_menu_chooser(MenuChooser chooser) { chooser_ = std::move(chooser); }

  // A new picture (nullptr: keep it) and tooltip; shown at once when the
  // icon is up, and on every later add.
  void set_status(HICON icon, std::wstring tooltip);
  // A balloon notification from the icon (NIF_INFO); a click on it reports
  // `target` to the balloon sink. False when the shell refused it or the
  // icon is not shown.
  bool show_balloon(const std::wstring& title, const std::wstring& body, std::string target);
  void set_balloon_sink(std::function<void(const std::string&)> sink) { balloon_sink_ = std::move(sink); }
  const std::wstring& tooltip() const { return tooltip_; }
  HICON icon() const { return icon_; }
  const std::vector<std::wstring>& balloon_titles() const { return balloon_titles_; }

 private:
  void emit(TrayEventKind kind, std::string menu_id = {});
  void open_menu(POINT anchor);
  NOTIFYICONDATAW icon_data(UINT flags) const;

  HWND owner_;
  UINT callback_message_;
  UINT taskbar_created_;
  HICON icon_;
  std::wstring tooltip_;
  std::vector<std::string> menu_ids_;  // command id i + 1 is menu_ids_[i]
  HMENU menu_ = nullptr;
  EventSink sink_;
  MenuChooser chooser_;
  std::function<void(const std::string&)> balloon_sink_;
  std::string balloon_target_;
  std::vector<std::wstring> balloon_titles_;
  bool version4_ = false;
  bool shown_ = false;
  bool removed_ = false;
  int adds_ = 0;
};

}  // namespace korvel::ui::win32
