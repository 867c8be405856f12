#pragma once
// The update hand-off: the page command `update_and_exit` checks the package
// that the panel staged, hands the installation over to the update helper (a
// script shipped beside the program), waits until the helper acknowledges,
// stops the panel runtime and lets the shell end.
//
// Files, under the user-data root <data>:
//   staging/windows_update_request.json   hand-off request: written by the
//                                          panel, completed by the shell
//   staging/windows_update_ack.json       the helper's ready acknowledgement
//   staging/.<helper>-<shell pid>.<ext>   the copy of the helper that is run
//   logs/<helper>.log                     the helper's own log
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/process/child_process.h"
#include "korvel/platform/host_env.h"
#include "korvel/json/json_io.h"
#include "korvel/supervision/desktop_runtime.h"
#include "korvel/paths/path_rules.h"
#include "korvel/process/process_start.h"
#include "korvel/result.h"
#include "korvel/supervision/supervision_clock.h"

namespace korvel {

// One platform's update helper: the script that is searched for, the name of
// the copy that is run, its log, and how it is started.
struct UpdateHelperKind {
  std::string_view script_name;     // "windows_update_helper.ps1"
  std::string_view copy_stem;       // ".windows_update_helper-" (the shell's pid follows)
  std::string_view copy_extension;  // ".ps1"
  std::string_view log_name;        // "windows_update_helper.log"
  // How the page's messages and the log name it, and the rejections that
  // name it: "Windows 更新助手", "windows update helper", "找不到 Windows
  // 更新助手：", "复制 Windows 更新助手失败：", "启动 Windows 更新助手失败：".
  std::string_view user_label;
  std::string_view log_label;
  std::string_view not_found_text;
  std::string_view copy_failed_text;
  std::string_view start_failed_text;
  // The start description for running `helper_copy` on `request_path`.
  ProcessSpec (*start_spec)(std::string_view helper_copy, std::string_view request_path);
};

// powershell.exe -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass
// -WindowStyle Hidden -File <copy> -RequestPath <request>, found through the
// program search, detached (no console window, a process group of its own,
// standard streams on the null device).
ProcessSpec windows_update_helper_spec(std::string_view helper_copy, std::string_view request_path);
// /bin/sh <copy> -RequestPath <request>, detached (a session of its own,
// standard streams on /dev/null).
ProcessSpec linux_update_helper_spec(std::string_view helper_copy, std::string_view request_path);

inline constexpr UpdateHelperKind kWindowsUpdateHelper{
    "windows_update_helper.ps1", ".windows_update_helper-", ".ps1", "windows_update_helper.log",
    "Windows 更新助手", "windows update helper", "找不到 Windows 更新助手：", "复制 Windows 更新助手失败：",
    "启动 Windows 更新助手失败：", windows_update_helper_spec};
inline constexpr UpdateHelperKind kLinuxUpdateHelper{
    "linux_update_helper.sh", ".linux_update_helper-", ".sh", "linux_update_helper.log",
    "更新助手", "update helper", "找不到更新助手：", "复制更新助手失败：", "启动更新助手失败：",
    linux_update_helper_spec};

// The helper of the platform the shell runs on (update_helper_<platform>.cc).
const UpdateHelperKind& native_update_helper();

// Folders visited by the helper search: the application root and up to five
// of its ancestors.
inline constexpr int kUpdateHelperSearchFolders = 6;

// <data>/staging and the files in it (DesktopLayout's names).
std::string update_staging_dir(std::string_view data_root);
std::string update_request_path(std::string_view data_root);
std::string update_ack_path(std::string_view data_root);
// <data>/staging/<copy_stem><shell pid><copy_extension>
std::string update_helper_copy_path(std::string_view data_root, std::uint32_t shell_pid,
                                    const UpdateHelperKind& helper = native_update_helper());
// <data>/logs/<log_name>
std::string update_helper_log_path(std::string_view data_root,
                                   const UpdateHelperKind& helper = native_update_helper());

// The helper script to run: the first regular file among D/tools/<script>,
// D/scripts/<script> and D/resources/tools/<script>, for D the application
// root and then each parent in turn, `max_folders` folders at most. Fails
// with "<script> was not found in packaged resources".
Result<std::string> find_update_helper(std::string_view app_root, const UpdateHelperKind& helper,
                                       int max_folders = kUpdateHelperSearchFolders);
Result<std::string> find_windows_update_helper(std::string_view app_root);
Result<std::string> find_linux_update_helper(std::string_view app_root);

// Who owns the installation, from install_source.json in the application
// root. A distribution package writes it ({"manager": "dpkg", "package":
// "tarnbo"}); that installation is updated by its package manager, never
// swapped by the update helper. A hand install (an unpacked .tar.gz) has no
// such file.
struct InstallSource {
  std::string manager;  // "dpkg"
  std::string package;  // "tarnbo"; "" when the file names none
};
// <app_root>/install_source.json (shared_names().install_source_file, a
// format shared with the package, the panel's update check and the update
// helper)
std::string install_source_path(std::string_view app_root);
// Nothing when the file does not exist; the manager when the file is a JSON
// object with a non-empty "manager" text; otherwise (unreadable, not JSON, no
// manager) the reason, as the installation's owner cannot be told.
Result<std::optional<InstallSource>> read_install_source(std::string_view app_root);

// The fields of the hand-off request that the shell reads. Absent fields and
// fields of another JSON type count as empty or missing.
struct HandoffRequest {
  bool ready = false;                        // an object whose status is exactly "ready"
  std::string package_path;                  // "" when absent or not a string
  std::optional<std::uint64_t> package_size; // only a non-negative JSON integer counts
  std::string package_sha256;                // as written
  std::string request_id;
};
HandoffRequest read_handoff_request(const Json& document);

// What the shell adds to the request before the helper starts.
struct HandoffCompletion {
  std::string shell_path;
  std::string install_dir;
  std::uint32_t shell_pid = 0;
  std::uint32_t panel_pid = 0;
  std::string helper_path;
  std::string log_path;
  double handoff_at = 0.0;
};
// Sets handoff_status ("ready"), shell_path, install_dir, shell_pid,
// panel_pid, helper_path, log_path and handoff_at (null when not finite), in
// this order: a field already present keeps its place and takes the new
// value, a new one is appended. Paths are written as UTF-8 text.
void complete_handoff_request(Json& request, const HandoffCompletion& completion);

// True when `ack` is an object whose status is the string "ready" and, unless
// `request_id` is empty, whose request_id is a string equal to it.
bool acknowledgement_confirms(const Json& ack, std::string_view request_id);

// Texts of the rejections that end the command (shown by the workbench).
namespace handoff_text {
inline constexpr std::string_view kExiting = "桌面应用正在退出，不能重复提交更新。";
inline constexpr std::string_view kRequestRead = "读取更新交接请求失败：";
inline constexpr std::string_view kRequestParse = "解析更新交接请求失败：";
inline constexpr std::string_view kNotReady = "更新包尚未准备完成。";
inline constexpr std::string_view kOutsideStaging = "更新包路径不在受管 staging 目录内。";
inline constexpr std::string_view kPackageRead = "读取已校验更新包失败：";
inline constexpr std::string_view kSizeMissing = "更新包大小信息缺失。";
inline constexpr std::string_view kSizeMismatch = "更新包大小校验失败。";
inline constexpr std::string_view kHashMismatch = "更新包 SHA256 校验失败。";
inline constexpr std::string_view kNoInstallDir = "无法确定桌面应用安装目录。";
inline constexpr std::string_view kNoPanel = "当前没有可交接的 Panel 进程，已取消更新。";
// A missing helper, a failed copy or start: the helper kind's own texts.
inline constexpr std::string_view kAckTimeout = "等待更新助手就绪回执超时，更新已取消，应用未退出。";
inline constexpr std::string_view kHelperWatch = "监测更新助手进程状态失败：";
inline constexpr std::string_view kPanelStop = "Panel 未能在限定时间内退出，更新助手已保留诊断日志。";
// "此安装由软件包管理器 dpkg（软件包 tarnbo）管理，不能由更新助手替换。请下载
// 新版本的 .deb 安装包，用系统的软件安装工具或 sudo apt install ./<安装包>.deb 安装。"
std::string managed_installation(const InstallSource& source);
// "无法确认此安装的来源（<reason>），更新助手不会替换它。"
std::string install_source_unknown(std::string_view reason);
// "<helper>在就绪前已退出（退出码：<code>），更新未执行。诊断日志：<log>"
std::string helper_exited_early(const UpdateHelperKind& helper, std::uint32_t exit_code,
                                std::string_view helper_log);
}  // namespace handoff_text

// The exit code the user is told about: the code itself, or for a helper
// killed by a signal 128 plus the signal's number, as a POSIX shell reports it.
std::uint32_t reported_exit_code(const ExitStatus& status);

struct UpdateHandoffOptions {
  // The shell's own executable path (the roots come from the runtime's layout).
  HostEnv host = process_host_env();
  std::uint32_t shell_pid = current_process_id();
  const UpdateHelperKind* helper = &native_update_helper();
  // The helper search from the application root (find_update_helper).
  std::function<Result<std::string>(std::string_view app_root)> find_helper;
  // Starts the helper (start_child_process).
  std::function<Result<ChildProcess>(const ProcessSpec&)> start_helper;
  // Stops the panel runtime; unset: shutdown_managed_panel. Sets the
  // shell-exiting flag, empties the slot, returns whether the panel was stopped.
  std::function<bool(const DesktopRuntime&)> shutdown_panel;
  // How long the helper has to acknowledge, and the pause between two looks.
  std::chrono::milliseconds ack_timeout{10000};
  std::chrono::milliseconds poll_interval{100};
  SupervisionClock clock = SupervisionClock::real();
};

// Runs the hand-off up to the point where the shell must end, in four phases:
// check that the installation may be swapped (no package manager owns it, see
// read_install_source), the request and the package, start the helper (find, copy, complete
// the request, start), wait for its acknowledgement, stop the runtime (the
// panel, the shell-exiting flag and the log line "update-and-exit completed;
// exiting Tarnbo shell"). Success means the caller must now end the process
// with exit code 0; a failure carries the one text the page is answered with,
// and leaves nothing logged.
std::expected<void, std::string> run_update_handoff(const DesktopRuntime& runtime,
                                                    const UpdateHandoffOptions& options = {});

}  // namespace korvel
