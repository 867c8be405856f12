#pragma once
// What the Windows shell says when its web view cannot run: the supervisor
// log line and the message box text, and the exit codes (main_win32.cc).
#include <string>

namespace korvel {

inline constexpr int kExitWebViewRuntimeMissing = 3;
inline constexpr int kExitWebViewFailed = 4;

inline std::string web_view_runtime_missing_log_line(const std::string& detail) {
  return "webview2 runtime missing; desktop shell exits: " + detail;
}

inline std::string web_view_runtime_missing_message(const std::string& detail) {
  return "Tarnbo 需要 Microsoft Edge WebView2 运行时才能显示工作台，但这台电脑上没有找到它。\n\n"
         "请从微软官网下载并安装“Microsoft Edge WebView2 Runtime”（常青版 Evergreen），"
         "安装完成后重新打开 Tarnbo。\n\n详情：" +
         detail;
}

inline std::string web_view_failed_log_line(const std::string& detail) {
  return "webview2 failed to start; desktop shell exits: " + detail;
}

inline std::string web_view_failed_message(const std::string& detail) {
  return "Tarnbo 的工作台窗口无法启动 Microsoft Edge WebView2。\n\n"
         "请重新安装“Microsoft Edge WebView2 Runtime”后再打开 Tarnbo；如果仍然失败，请把 supervisor.log 发给维护者。\n\n"
         "详情：" +
         detail;
}

}  // namespace korvel
