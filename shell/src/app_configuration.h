#pragma once
// The desktop application's fixed configuration.
#include <string_view>

#include "korvel/ui/app.h"

namespace korvel {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayShowItem = "show";
inline constexpr std::string_view kTrayQuitItem = "quit";
inline constexpr std::string_view kAppIdentifier = "com.korvel.operator";
inline constexpr std::string_view kWindowTitle = "Tarnbo · 自动客服工作台";
inline constexpr std::string_view kStartupPage = "startup.html";
inline constexpr std::string_view kTrayIconPath = "icons/32x32.png";
inline constexpr std::string_view kWindowIconPath = "icons/128x128@2x.png";

// Product name, version, identifier, the window "main" on "startup.html"
// (1180 x 760), the tray menu "显示主窗口" / "退出程序" and icon, and the
// compiled-in web assets.
ui::AppConfig desktop_app_config();

}  // namespace korvel
