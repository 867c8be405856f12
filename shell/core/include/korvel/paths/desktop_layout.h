#pragma once
// The desktop's files in one value: the application root (the folder that
// holds the operator runtime), the user-data root, and every named file and
// folder below them that the shell, the runtime launcher and the panel share.
// Resolved once from the host environment at start-up and handed to the
// supervisor, the request poller, the health gate, the managed shutdown and
// the update hand-off. The names come from the file the panel's RuntimePaths
// reads too (SharedNames below); tests/layout checks that both resolve the
// same paths.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/json/json_io.h"
#include "korvel/paths/path_rules.h"
#include "korvel/platform/host_env.h"
#include "korvel/result.h"

namespace korvel {

// The names the shell shares with the launcher, the panel and the update
// helpers, from panel/utils/desktop_layout.json (compiled in; the panel reads
// the same file). A change there is a change of the files on users' machines.
struct InterpreterRule {
  std::string variable;                 // names an interpreter explicitly (KORVEL_PYTHON)
  std::vector<std::string> candidates;  // "/"-separated; relative ones under the application root
  std::string search_path_name;         // the last resort, found through the search path
};

struct SharedNames {
  std::string user_data_folder;  // the user-data root's folder under APPDATA and friends
  // Every entry under the user-data root, in the file's order: the panel's
  // RuntimePaths name and the path relative to the root, "/"-separated.
  std::vector<std::pair<std::string, std::string>> user_data;
  std::string claimed_request_prefix;    // supervisor/<prefix><request id>.json
  std::string set_aside_request_prefix;  // supervisor/<prefix><milliseconds>.json
  std::string backup_manifest;           // in every backup folder
  std::vector<std::string> restore_targets;
  std::string source_entry;              // the launcher in source form, in the application root
  std::string install_source_file;       // who installed the product, in the application root
  InterpreterRule posix_interpreter;
  InterpreterRule windows_interpreter;

  // The "/"-separated path of user-data entry `name` (a RuntimePaths name);
  // a name the file lacks is a broken build and ends the process.
  const std::string& user_data_entry(std::string_view name) const;
  const InterpreterRule& interpreter(PathStyle style) const;
};

// Reads a layout file's text; fails naming what is missing or malformed.
Result<SharedNames> parse_shared_names(std::string_view json_text);
// The compiled-in file's text.
std::string_view built_in_desktop_layout_text();

// The compiled-in names, read once; a file that cannot be read is a broken
// build and ends the process.
const SharedNames& shared_names();

struct DesktopLayout {
  std::string app_root;        // empty when no operator runtime was found
  std::string user_data_root;
  PathStyle style = kNativePathStyle;  // the rules the names are joined under

  // Under the user-data root: the entry of SharedNames::user_data named `name`.
  std::string entry(std::string_view name) const;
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
  // Where the runtime in source form may find its interpreter, best first:
  // the candidates of the rule for `style`, relative ones under the
  // application root (the interpreter variable and the search path's name
  // are the chooser's, choose_runtime_interpreter).
  std::vector<std::string> interpreter_candidates() const;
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

// Every named file and folder of the layout as {name: path text}: the
// application root and the source entry, then the user-data root ("root") and
// every entry under it, under the names of the panel's RuntimePaths.
Json desktop_layout_document(const DesktopLayout& layout);

}  // namespace korvel
