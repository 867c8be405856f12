#include "korvel/paths/desktop_layout.h"

#include "korvel/paths/runtime_paths.h"

namespace korvel {

namespace names = layout_names;

namespace {

std::string join2(std::string_view root, std::string_view a, std::string_view b, PathStyle style) {
  return join_path(join_path(root, a, style), b, style);
}

}  // namespace

std::string DesktopLayout::env_file() const { return join_path(user_data_root, names::kEnvFile, style); }
std::string DesktopLayout::supervisor_dir() const {
  return join_path(user_data_root, names::kSupervisorDir, style);
}
std::string DesktopLayout::in_supervisor_dir(std::string_view name) const {
  return join_path(supervisor_dir(), name, style);
}
std::string DesktopLayout::heartbeat_file() const { return in_supervisor_dir(names::kHeartbeatFile); }
std::string DesktopLayout::shutdown_marker() const { return in_supervisor_dir(names::kShutdownMarker); }
std::string DesktopLayout::switch_request() const { return in_supervisor_dir(names::kSwitchRequest); }
std::string DesktopLayout::action_results_dir() const { return in_supervisor_dir(names::kActionResultsDir); }
std::string DesktopLayout::action_result(std::string_view request_id) const {
  return join_path(action_results_dir(), std::string(request_id) + ".json", style);
}
std::string DesktopLayout::operation_lock() const { return in_supervisor_dir(names::kOperationLock); }
std::string DesktopLayout::rollback_plan() const { return in_supervisor_dir(names::kRollbackPlan); }
std::string DesktopLayout::bot_activity_file() const { return in_supervisor_dir(names::kBotActivityFile); }
std::string DesktopLayout::desktop_state_file() const { return in_supervisor_dir(names::kDesktopStateFile); }
std::string DesktopLayout::desktop_notifications_dir() const {
  return in_supervisor_dir(names::kDesktopNotificationsDir);
}
std::string DesktopLayout::logs_dir() const { return join_path(user_data_root, names::kLogsDir, style); }
std::string DesktopLayout::log_file(std::string_view name) const { return join_path(logs_dir(), name, style); }
std::string DesktopLayout::supervisor_log() const { return log_file(names::kSupervisorLog); }
std::string DesktopLayout::service_pid_file() const { return log_file(names::kServicePidFile); }
std::string DesktopLayout::mobile_access_log() const { return log_file(names::kMobileAccessLog); }
std::string DesktopLayout::data_dir() const { return join_path(user_data_root, names::kDataDir, style); }
std::string DesktopLayout::database_file() const { return join_path(data_dir(), names::kDatabaseFile, style); }
std::string DesktopLayout::staging_dir() const { return join_path(user_data_root, names::kStagingDir, style); }
std::string DesktopLayout::in_staging_dir(std::string_view name) const {
  return join_path(staging_dir(), name, style);
}
std::string DesktopLayout::update_request() const { return in_staging_dir(names::kUpdateRequest); }
std::string DesktopLayout::update_ack() const { return in_staging_dir(names::kUpdateAck); }
std::string DesktopLayout::update_helper_result() const { return in_staging_dir(names::kUpdateHelperResult); }
std::string DesktopLayout::staging_status() const { return in_staging_dir(names::kStagingStatus); }
std::string DesktopLayout::backups_dir() const { return join_path(user_data_root, names::kBackupsDir, style); }
std::string DesktopLayout::versions_dir() const {
  return join2(user_data_root, names::kRuntimeDir, names::kVersionsDir, style);
}
std::string DesktopLayout::marketplace_tokens_file() const {
  return join2(user_data_root, names::kSecretsDir, names::kMarketplaceTokens, style);
}
std::string DesktopLayout::operator_source_entry() const {
  return join_path(app_root, names::kOperatorSourceEntry, style);
}

DesktopLayout user_data_layout(std::string_view user_data_root, PathStyle style) {
  return DesktopLayout{.app_root = {}, .user_data_root = std::string(user_data_root), .style = style};
}

DesktopLayoutResolution resolve_desktop_layout(const HostEnv& env) {
  DesktopLayoutResolution resolution;
  resolution.layout.user_data_root = get_desktop_user_data_root(env);
  if (Result<std::string> app_root = resolve_app_root(env)) {
    resolution.layout.app_root = std::move(*app_root);
  } else {
    resolution.app_root_error = std::move(app_root.error());
  }
  return resolution;
}

Json desktop_layout_document(const DesktopLayout& layout) {
  Json document = Json::object();
  document["app_root"] = layout.app_root;
  document["operator_source_entry"] = layout.operator_source_entry();
  document["root"] = layout.user_data_root;
  document["env_file"] = layout.env_file();
  document["supervisor_dir"] = layout.supervisor_dir();
  document["heartbeat_file"] = layout.heartbeat_file();
  document["shutdown_marker"] = layout.shutdown_marker();
  document["switch_request_file"] = layout.switch_request();
  document["action_results_dir"] = layout.action_results_dir();
  document["operation_lock_file"] = layout.operation_lock();
  document["rollback_plan_file"] = layout.rollback_plan();
  document["bot_activity_file"] = layout.bot_activity_file();
  document["desktop_state_file"] = layout.desktop_state_file();
  document["desktop_notifications_dir"] = layout.desktop_notifications_dir();
  document["logs_dir"] = layout.logs_dir();
  document["supervisor_log_file"] = layout.supervisor_log();
  document["service_pid_file"] = layout.service_pid_file();
  document["mobile_access_log_file"] = layout.mobile_access_log();
  document["data_dir"] = layout.data_dir();
  document["database_path"] = layout.database_file();
  document["staging_dir"] = layout.staging_dir();
  document["update_request_file"] = layout.update_request();
  document["update_ack_file"] = layout.update_ack();
  document["update_helper_result_file"] = layout.update_helper_result();
  document["staging_status_file"] = layout.staging_status();
  document["backups_dir"] = layout.backups_dir();
  document["versions_dir"] = layout.versions_dir();
  document["marketplace_tokens_file"] = layout.marketplace_tokens_file();
  return document;
}

}  // namespace korvel
