/*
 * Writes the supervisor's heartbeat and log below the user-data root, and provides the JSON file
 * writer they share with other code. A heartbeat or a startup failure is built as a document and
 * then replaces one and the same file as a whole. Log lines are appended instead, after a check
 * that may first rotate a full log into numbered parts.
 */
#include "korvel/state/state_files.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "korvel/paths/desktop_layout.h"
#include "korvel/platform/host_env.h"
#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/text/utf8_text.h"
#include "korvel/version.h"

namespace korvel {
namespace {

// The key is kept with a null value when there is no pid, so readers find it in every document.
Json optional_pid(std::optional<std::uint32_t> pid) { return pid ? Json(*pid) : Json(nullptr); }

Result<void> create_parent_folder(std::string_view path) {
  const std::optional<std::string> folder = parent_path(path);
  // A bare file name has no folder to create, which counts as success.
  if (!folder || folder->empty()) return {};
  return create_directories(*folder);
}

}  // namespace

double get_timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since_epoch).count();
  // A system clock set before the epoch would give a negative number; it is raised to zero.
  return seconds > 0.0 ? seconds : 0.0;
}

// Seconds with exactly three decimals: 12.5 becomes 12.500.
std::string format_log_time(double timestamp) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", timestamp);
  return buffer;
}

// Keeps the temporary file in the target's own folder, so the final rename stays within one
// directory.
std::string atomic_temp_path(std::string_view path) {
  const std::optional<std::string> name = file_name(path);
  if (!name) return std::string(path) + ".tmp";
  // The extension starts at the last '.' that is not the name's first byte.
  const std::size_t dot = name->rfind('.');
  // state.json becomes state.tmp and a.b.json becomes a.b.tmp, while .env has only a leading dot
  // and becomes .env.tmp.
  const std::string temp_name =
      (dot == std::string::npos || dot == 0) ? *name + ".tmp" : name->substr(0, dot) + ".tmp";
  return join_path(parent_path(path).value_or(""), temp_name);
}

// The target is left alone until the last step, so a failed write or flush keeps the previous
// document in place.
Result<void> write_atomic_json(std::string_view path, const Json& value) {
  if (!file_name(path)) {
    return fail("cannot write a JSON document to " + quoted_for_message(path) +
                ": the path names no file");
  }
  if (auto made = create_parent_folder(path); !made) return made;
  const std::string temp = atomic_temp_path(path);
  {
    Result<FileHandle> file = open_for_overwrite(temp);
    if (!file) return std::unexpected(file.error());
    if (auto written = write_all(*file, to_compact_json(value)); !written) {
      return fail_os(written.error().os_code, "cannot write " + quoted_for_message(temp));
    }
    // Flushed before the rename, so that the target's name does not come to stand for contents
    // that have not reached the disk.
    if (auto flushed = flush_to_disk(*file); !flushed) {
      return fail_os(flushed.error().os_code, "cannot flush " + quoted_for_message(temp));
    }
  }
  // The block above has ended, so the file handle is already destroyed when the temporary file is
  // renamed.
  return replace_file_durably(temp, path);
}

std::string supervisor_dir(std::string_view user_data_root) {
  return user_data_layout(user_data_root).supervisor_dir();
}

std::string supervisor_heartbeat_path(std::string_view user_data_root) {
  return user_data_layout(user_data_root).heartbeat_file();
}

std::string supervisor_log_path(std::string_view user_data_root) {
  return user_data_layout(user_data_root).supervisor_log();
}

Json build_supervisor_heartbeat(std::uint32_t pid, std::string_view user_data_root,
                                std::string_view app_root,
                                std::optional<std::uint32_t> child_pid,
                                std::string_view status, double ts) {
  Json doc = Json::object();
  doc["pid"] = pid;
  doc["child_pid"] = optional_pid(child_pid);
  doc["role"] = "supervisor";
  doc["status"] = std::string(status);
  doc["version"] = std::string(kAppVersion);
  doc["app_root"] = path_to_text(app_root);
  doc["user_data_root"] = path_to_text(user_data_root);
  doc["port"] = kPanelPort;
  doc["ts"] = ts;
  return doc;
}

// Unlike the heartbeat, this document carries an error text and has no app_root; child_pid is null
// in every case.
Json build_supervisor_startup_failure(std::uint32_t pid, std::string_view user_data_root,
                                      std::string_view error_text, double ts) {
  Json doc = Json::object();
  doc["pid"] = pid;
  doc["child_pid"] = nullptr;
  doc["role"] = "supervisor";
  doc["status"] = "failed";
  // JSON text has to be valid Unicode, and an error text may hold other bytes, so it is converted
  // first.
  doc["error"] = utf8_lossy(error_text);
  doc["version"] = std::string(kAppVersion);
  doc["user_data_root"] = path_to_text(user_data_root);
  doc["port"] = kPanelPort;
  doc["ts"] = ts;
  return doc;
}

Result<void> write_supervisor_heartbeat(std::string_view user_data_root,
                                        std::string_view app_root,
                                        std::optional<std::uint32_t> child_pid,
                                        std::string_view status) {
  return write_atomic_json(
      supervisor_heartbeat_path(user_data_root),
      build_supervisor_heartbeat(current_process_id(), user_data_root, app_root, child_pid,
                                 status, get_timestamp()));
}

// Uses the heartbeat's path, so a failure replaces the last heartbeat and the next heartbeat
// replaces the failure.
Result<void> write_supervisor_startup_failure(std::string_view user_data_root,
                                              std::string_view error_text) {
  return write_atomic_json(supervisor_heartbeat_path(user_data_root),
                           build_supervisor_startup_failure(current_process_id(), user_data_root,
                                                            error_text, get_timestamp()));
}

std::string format_supervisor_log_line(double timestamp, std::string_view message) {
  std::string line = "[" + format_log_time(timestamp) + "] ";
  line += message;
  line += '\n';
  return line;
}

void rotate_supervisor_log_if_full(std::string_view user_data_root, std::uint64_t max_bytes) {
  // one rotation at a time in this process: two threads must not shift the parts twice
  static std::mutex rotation;
  const std::lock_guard<std::mutex> held(rotation);
  const std::string path = supervisor_log_path(user_data_root);
  const Result<std::uint64_t> size = file_size(path);
  // A size that cannot be read, as when there is no log yet, also means no rotation. A log of
  // exactly max_bytes is rotated.
  if (!size || *size < max_bytes) return;
  remove_file_quietly(path + "." + std::to_string(kSupervisorLogBackups));
  // Runs from the oldest part down, so each name is free before the next file takes it. With three
  // backups, .3 is deleted, .2 becomes .3, .1 becomes .2, and the log itself becomes .1.
  for (int part = kSupervisorLogBackups - 1; part >= 1; --part) {
    const std::string older = path + "." + std::to_string(part);
    // Failures are ignored, so a rotation that goes wrong does not stop the caller from logging.
    if (path_exists(older)) (void)replace_file_durably(older, path + "." + std::to_string(part + 1));
  }
  (void)replace_file_durably(path, path + ".1");
}

Result<void> append_supervisor_log(std::string_view user_data_root, std::string_view message) {
  const std::string path = supervisor_log_path(user_data_root);
  if (auto made = create_parent_folder(path); !made) return made;
  // Must come before the open: a handle opened earlier could go on writing to the file that was
  // just renamed. The size is checked before the line is added, so the line may carry the log past
  // the limit.
  rotate_supervisor_log_if_full(user_data_root);
  Result<FileHandle> file = open_for_append(path);
  if (!file) return std::unexpected(file.error());
  // One write per line, so lines of concurrent writers never interleave.
  if (auto written = write_all(*file, format_supervisor_log_line(get_timestamp(), message));
      !written) {
    return fail_os(written.error().os_code, "cannot write " + quoted_for_message(path));
  }
  return {};
}

}  // namespace korvel
