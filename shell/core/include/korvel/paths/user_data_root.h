#pragma once
// Whether the user-data root can hold the runtime's files at all, checked
// before the runtime is started, so that a read-only or full data folder is
// one readable message on the startup page instead of five failed starts.

#include <string>
#include <string_view>

#include "korvel/result.h"

namespace korvel {

// The probe written and removed again under the root.
inline constexpr std::size_t kUserDataProbeBytes = 4096;

// Creates the root (and its supervisor and logs folders) when missing and
// writes, flushes and deletes a small probe file in it. The error names the
// folder and the system's reason.
Result<void> check_user_data_root_writable(std::string_view user_data_root);

// The startup page's text for that failure.
std::string user_data_root_error_text(std::string_view user_data_root, const Error& error);

// The runtime's last own line in the supervisor log after the newest
// "starting panel runtime" line (the launcher's error, say), or "" when
// there is none. Lines the shell writes ("[...] ...") are skipped; the
// result is at most 400 bytes of valid UTF-8.
std::string last_runtime_output_line(std::string_view user_data_root);

}  // namespace korvel
