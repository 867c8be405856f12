#pragma once
// Environment and output streams of the panel runtime process, prepared
// before every start attempt.

#include <string_view>

#include "korvel/process/process_start.h"
#include "korvel/result.h"

namespace korvel {

// Adds, in this order: KORVEL_APP_MODE=desktop, KORVEL_USER_DATA_DIR=<root>,
// KORVEL_DAEMON=1, PYTHONUNBUFFERED=1, PYTHONIOENCODING=utf-8, PYTHONUTF8=1.
void configure_panel_env(ProcessSpec& spec, std::string_view user_data_root);

// Opens the supervisor log for appending (creating its folder), writes an
// empty line and "[<time>] starting panel runtime", and points the child's
// standard output at the log and its standard error at a duplicate handle.
// Handles set earlier on `spec` are closed. On failure `spec` is unchanged.
Result<void> configure_panel_logging(ProcessSpec& spec, std::string_view user_data_root);

}  // namespace korvel
