#pragma once
// The desktop's files in one value: the application root (the folder that
// holds the operator runtime), the user-data root, and every named file and
// folder below them that the shell, the runtime launcher and the panel share.
// Resolved once from the host environment at start-up and handed to the
// supervisor, the request poller, the health gate, the managed shutdown and
// the update hand-off. The panel spells the same names in its RuntimePaths;
// tests/layout checks that both agree.
#include <optional>
#include <string>
#include <string_view>

#include "korvel/json/json_io.h"
#include "korvel/paths/path_rules.h"
#include "korvel/platform/host_env.h"
#include "korvel/result.h"

namespace korvel {

// The stored names. They are a format shared with the panel and the update
// helpers: a change here is a change of the files on users' machines.
namespace layout_names {
inline constexpr std::string_view kEnvFile = ".env";
inline constexpr std::string_view kSupervisorDir = "supervisor";
inline constexpr std::string_view kHeartbeatFile = "supervisor_heartbeat.json";
inline constexpr std::string_view kShutdownMarker = "shutdown_requested";
inline constexpr std::string_view kSwitchRequest = "switch_request.json";
inline constexpr std::string_view kProcessingPrefix = "switch_request.processing.";
inline constexpr std::string_view kActionResultsDir = "action_results";
inline constexpr std::string_view kOperationLock = "operation_lock.json";
inline constexpr std::string_view kRollbackPlan = "rollback_plan.json";
inline constexpr std::string_view kBotActivityFile = "bot_activity.json";
inline constexpr std::string_view kDesktopStateFile = "desktop_state.json";
inline constexpr std::string_view kDesktopNotificationsDir = "desktop_notifications";
inline constexpr std::string_view kLogsDir = "logs";
inline constexpr std::string_view kSupervisorLog = "supervisor.log";
inline constexpr std::string_view kServicePidFile = "service.pid";
inline constexpr std::string_view kMobileAccessLog = "mobile_access.log";
inline constexpr std::string_view kDataDir = "data";
inline constexpr std::string_view kDatabaseFile = "panel.db";
inline constexpr std::string_view kStagingDir = "staging";
inline constexpr std::string_view kUpdateRequest = "windows_update_request.json";
inline constexpr std::string_view kUpdateAck = "windows_update_ack.json";
inline constexpr std::string_view kUpdateHelperResult = "update_helper_result.json";
inline constexpr std::string_view kStagingStatus = "staging_status.json";
inline constexpr std::string_view kBackupsDir = "backups";
inline constexpr std::string_view kRuntimeDir = "runtime";
inline constexpr std::string_view kVersionsDir = "versions";
inline constexpr std::string_view kOperatorSourceEntry = "operator_desktop.py";
inline constexpr std::string_view kSecretsDir = "secrets";
inline constexpr std::string_view kMarketplaceTokens = "marketplace_tokens.json";
}  // namespace layout_names

struct DesktopLayout {
  std::string app_root;        // empty when no operator runtime was found
  std::string user_data_root;
  PathStyle style = kNativePathStyle;  // the rules the names are joined under

  // Under the user-data root.
  std::string env_file() const;            // .env
  std::string supervisor_dir() const;      // supervisor
  std::string heartbeat_file() const;      // supervisor/supervisor_heartbeat.json
  std::string shutdown_marker() const;     // supervisor/shutdown_requested
  std::string switch_request() const;      // supervisor/switch_request.json
  // supervisor/<name>, for the claimed request's processing names.
  std::string in_supervisor_dir(std::string_view name) const;
  std::string action_results_dir() const;  // supervisor/action_results
  std::string action_result(std::string_view request_id) const;  // .../<request id>.json
  std::string operation_lock() const;      // supervisor/operation_lock.json
  std::string rollback_plan() const;       // supervisor/rollback_plan.json
  std::string bot_activity_file() const;   // supervisor/bot_activity.json
  std::string desktop_state_file() const;  // supervisor/desktop_state.json (the panel's facts for the tray)
  std::string desktop_notifications_dir() const;  // supervisor/desktop_notifications (the panel's notifications)
  std::string logs_dir() const;            // logs
  std::string supervisor_log() const;      // logs/supervisor.log
  std::string service_pid_file() const;    // logs/service.pid
  std::string mobile_access_log() const;   // logs/mobile_access.log
  std::string log_file(std::string_view name) const;  // logs/<name>
  std::string data_dir() const;            // data
  std::string database_file() const;       // data/panel.db
  std::string staging_dir() const;         // staging
  std::string update_request() const;      // staging/windows_update_request.json
  std::string update_ack() const;          // staging/windows_update_ack.json
  std::string update_helper_result() const;  // staging/update_helper_result.json
  std::string staging_status() const;      // staging/staging_status.json
  std::string in_staging_dir(std::string_view name) const;  // staging/<name>
  std::string backups_dir() const;         // backups
  std::string versions_dir() const;        // runtime/versions
  std::string marketplace_tokens_file() const;  // secrets/marketplace_tokens.json (the panel's; never copied)

  // Under the application root.
  std::string operator_source_entry() const;  // operator_desktop.py
};

// The layout of a user-data root alone (no application root).
DesktopLayout user_data_layout(std::string_view user_data_root, PathStyle style = kNativePathStyle);

// The layout of this host, resolved once: the user-data root always
// (get_desktop_user_data_root), the application root when a runtime is found
// (resolve_app_root); otherwise `app_root` stays empty and `app_root_error`
// says why.
struct DesktopLayoutResolution {
  DesktopLayout layout;
  std::optional<Error> app_root_error;
};
DesktopLayoutResolution resolve_desktop_layout(const HostEnv& env = process_host_env());

// Every named file and folder of the layout as {name: path text}, under the
// names the panel's RuntimePaths uses where it has them.
Json desktop_layout_document(const DesktopLayout& layout);

}  // namespace korvel
