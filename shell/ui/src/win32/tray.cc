#include "tray.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>

#include "wide_text.h"

namespace korvel::ui::win32 {
namespace {

constexpr UINT kIconId = 1;

}  // namespace

Tray::Tray(HWND owner, UINT callback_message, const AppConfig& config, HICON icon, EventSink sink)
    : owner_(owner),
      callback_message_(callback_message),
      taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")),
      icon_(icon),
      tooltip_(widen(config.tray_tooltip.empty() ? config.product_name : config.tray_tooltip)),
      sink_(std::move(sink)) {
  // An elevated process still hears the taskbar's broadcast.
  ChangeWindowMessageFilterEx(owner_, taskbar_created_, MSGFLT_ALLOW, nullptr);
  menu_ = CreatePopupMenu();
  UINT command = 1;
  for (const auto& item : config.tray_menu) {
    AppendMenuW(menu_, MF_STRING, command++, widen(item.title).c_str());
    menu_ids_.push_back(item.id);
  }
}

Tray::~Tray() {
  remove();
  if (menu_) DestroyMenu(menu_);
}

NOTIFYICONDATAW Tray::icon_data(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = owner_;
  data.uID = kIconId;
  data.uFlags = flags;
  data.uCallbackMessage = callback_message_;
  data.hIcon = icon_;
  // The tooltip holds at most 127 characters and its terminator.
  const std::size_t length = std::min<std::size_t>(tooltip_.size(), std::size(data.szTip) - 1);
  std::copy_n(tooltip_.begin(), length, data.szTip);
  return data;
}

bool Tray::add() {
  if (removed_) return false;
  NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  // After a taskbar restart the old icon is gone; after a lost race it may
  // still be there: a failed add then becomes a modify.
  if (!Shell_NotifyIconW(NIM_ADD, &data) && !Shell_NotifyIconW(NIM_MODIFY, &data)) {
    shown_ = false;
    return false;
  }
  data.uVersion = NOTIFYICON_VERSION_4;
  version4_ = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
  shown_ = true;
  ++adds_;
  return true;
}

void Tray::remove() {
  if (removed_) return;
  removed_ = true;
  if (shown_) {
    NOTIFYICONDATAW data = icon_data(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  shown_ = false;
}

void Tray::set_status(HICON icon, std::wstring tooltip) {
  if (icon) icon_ = icon;
  tooltip_ = std::move(tooltip);
  if (!shown_ || removed_) return;
  NOTIFYICONDATAW data = icon_data(NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

bool Tray::show_balloon(const std::wstring& title, const std::wstring& body, std::string target) {
  if (!shown_ || removed_) return false;
  NOTIFYICONDATAW data = icon_data(NIF_INFO);
  // The title holds at most 63 characters, the text 255 (and their terminators).
  std::copy_n(title.begin(), std::min<std::size_t>(title.size(), std::size(data.szInfoTitle) - 1), data.szInfoTitle);
  std::copy_n(body.begin(), std::min<std::size_t>(body.size(), std::size(data.szInfo) - 1), data.szInfo);
  data.dwInfoFlags = NIIF_INFO;
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return false;
  balloon_target_ = std::move(target);
  balloon_titles_.push_back(title);
  return true;
}

void Tray::emit(TrayEventKind kind, std::string menu_id) {
  if (!removed_ && sink_) sink_(TrayEvent{kind, std::move(menu_id)});
}

void Tray::open_menu(POINT anchor) {
  UINT command = 0;
  if (chooser_) {
    command = chooser_(menu_);
  } else {
    // The menu closes when the user clicks elsewhere only if the owner is
    // the foreground window; the posted WM_NULL lets it close at once.
    SetForegroundWindow(owner_);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    command = static_cast<UINT>(TrackPopupMenuEx(menu_, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD |
                                                            TPM_NONOTIFY,
                                                 anchor.x, anchor.y, owner_, nullptr));
    PostMessageW(owner_, WM_NULL, 0, 0);
  }
  if (command >= 1 && command <= menu_ids_.size()) emit(TrayEventKind::menu_item, menu_ids_[command - 1]);
}

bool Tray::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbar_created_ && taskbar_created_ != 0) {
    if (!removed_) {
      shown_ = false;
      add();
    }
    return true;
  }
  if (message != callback_message_) return false;
  // Version 4: the event in the low word of lparam, the anchor point in
  // wparam. Earlier versions: the mouse message in lparam.
  const UINT event = version4_ ? LOWORD(lparam) : static_cast<UINT>(lparam);
  POINT anchor{};
  if (version4_) {
    anchor = {GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
  } else {
    GetCursorPos(&anchor);
  }
  switch (event) {
    case NIN_SELECT:
    case NIN_KEYSELECT:
      if (version4_) emit(TrayEventKind::left_click);
      break;
    case WM_LBUTTONUP:
      if (!version4_) emit(TrayEventKind::left_click);
      break;
    case WM_LBUTTONDBLCLK:
      emit(TrayEventKind::double_click);
      break;
    case NIN_BALLOONUSERCLICK:
      if (!removed_ && balloon_sink_) balloon_sink_(balloon_target_);
      break;
    case WM_CONTEXTMENU:
      if (version4_) {
        emit(TrayEventKind::right_click);
        open_menu(anchor);
      }
      break;
    case WM_RBUTTONUP:
      if (!version4_) {
        emit(TrayEventKind::right_click);
        open_menu(anchor);
      }
      break;
    default:
      break;
  }
  return true;
}

}  // namespace korvel::ui::win32
