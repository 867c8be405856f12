#pragma once
// The supervisor's state files under the user-data root: the atomic JSON
// writer, the heartbeat document and the supervisor log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/json/json_io.h"
#include "korvel/result.h"

namespace korvel {

// Seconds since 1970-01-01 UTC with the fraction, from the wall clock;
// 0.0 when the clock reads earlier than 1970.
double get_timestamp();

// A timestamp with exactly three decimals, rounded: "1718000000.123".
std::string format_log_time(double timestamp);

// The temporary name write_atomic_json uses: the extension of the file name
// replaced by "tmp" (a.json -> a.tmp), or ".tmp" appended to a name without
// one.
std::string atomic_temp_path(std::string_view path);

// Writes `value` (compact JSON) so a reader sees either the old or the new
// complete file: creates the parent folder, writes the temporary file,
// flushes it to disk, renames it onto `path` durably. On failure the target
// keeps its previous content and a created temporary file stays behind.
Result<void> write_atomic_json(std::string_view path, const Json& value);

// <root>/supervisor, <root>/supervisor/supervisor_heartbeat.json and
// <root>/logs/supervisor.log, joined under the native rules.
std::string supervisor_dir(std::string_view user_data_root);
std::string supervisor_heartbeat_path(std::string_view user_data_root);
std::string supervisor_log_path(std::string_view user_data_root);

// The heartbeat document: pid, child_pid, role, status, version, app_root,
// user_data_root, port, ts, in that order. Paths are written as UTF-8 text
// (U+FFFD for ill-formed bytes).
Json build_supervisor_heartbeat(std::uint32_t pid, std::string_view user_data_root,
                                std::string_view app_root,
                                std::optional<std::uint32_t> child_pid,
                                std::string_view status, double ts);

// The start-up failure record: pid, child_pid (null), role, status
// ("failed"), error, version, user_data_root, port, ts.
Json build_supervisor_startup_failure(std::uint32_t pid, std::string_view user_data_root,
                                      std::string_view error_text, double ts);

// Builds the heartbeat for this process at this moment and writes it with
// write_atomic_json.
Result<void> write_supervisor_heartbeat(std::string_view user_data_root,
                                        std::string_view app_root,
                                        std::optional<std::uint32_t> child_pid,
                                        std::string_view status);

// Writes the start-up failure record in place of the heartbeat.
Result<void> write_supervisor_startup_failure(std::string_view user_data_root,
                                              std::string_view error_text);

// One supervisor log line: "[" + time with three decimals + "] " + message +
// "\n".
std::string format_supervisor_log_line(double timestamp, std::string_view message);

// Appends one line to the supervisor log (creating its folder), opening and
// closing the file on every call, in a single write.
Result<void> append_supervisor_log(std::string_view user_data_root, std::string_view message);

// The supervisor log rotates by size: once logs/supervisor.log holds
// kSupervisorLogMaxBytes it becomes supervisor.log.1 (the older .1 becomes .2,
// the oldest part is dropped), so a year of running keeps at most
// 1 + kSupervisorLogBackups files. append_supervisor_log and the start of a
// panel runtime rotate when due; the launcher reopens its output when it finds
// the file rotated. A rotation that fails (a reader holds the file on Windows)
// is tried again at the next line.
inline constexpr std::uint64_t kSupervisorLogMaxBytes = 5ull * 1024 * 1024;
inline constexpr int kSupervisorLogBackups = 2;
void rotate_supervisor_log_if_full(std::string_view user_data_root,
                                   std::uint64_t max_bytes = kSupervisorLogMaxBytes);

}  // namespace korvel
