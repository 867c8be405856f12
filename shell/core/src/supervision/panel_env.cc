/*
 * Prepares the process spec for the panel runtime: its environment variables, and an output that
 * goes to the supervisor's log. Both functions only fill in the spec; starting the process is left
 * to the caller.
 */
#include "korvel/supervision/panel_env.h"

#include <string>

#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/state/state_files.h"
#include "korvel/text/utf8_text.h"

namespace korvel {

void configure_panel_env(ProcessSpec& spec, std::string_view user_data_root) {
  spec.set_env("KORVEL_APP_MODE", "desktop");
  spec.set_env("KORVEL_USER_DATA_DIR", user_data_root);
  spec.set_env("KORVEL_DAEMON", "1");
  // Unbuffered output reaches the log as it is printed, and the two settings after it make Python
  // use UTF-8 whatever the locale.
  spec.set_env("PYTHONUNBUFFERED", "1");
  spec.set_env("PYTHONIOENCODING", "utf-8");
  spec.set_env("PYTHONUTF8", "1");
}

Result<void> configure_panel_logging(ProcessSpec& spec, std::string_view user_data_root) {
  const std::string log_path = supervisor_log_path(user_data_root);
  if (std::optional<std::string> folder = parent_path(log_path)) {
    if (auto made = create_directories(*folder); !made) return made;
  }
  // Rotation has to happen before the open, because the child keeps the handle for its output.
  rotate_supervisor_log_if_full(user_data_root);
  Result<FileHandle> log = open_for_append(log_path);
  if (!log) return std::unexpected(log.error());
  const std::string banner =
      "\n" + format_supervisor_log_line(get_timestamp(), "starting panel runtime");
  if (auto written = write_all(*log, banner); !written) {
    return fail_os(written.error().os_code, "cannot write " + quoted_for_message(log_path));
  }
  // Each stream owns its handle, so the second one needs a duplicate. The spec is changed only
  // after every step that can fail.
  Result<FileHandle> duplicate = duplicate_handle(*log);
  if (!duplicate) return std::unexpected(duplicate.error());
  spec.stdout_handle = std::move(*log);
  spec.stderr_handle = std::move(*duplicate);
  return {};
}

}  // namespace korvel
