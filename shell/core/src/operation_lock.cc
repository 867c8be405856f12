/*
 * Decides whether a lock file covers a given action and request at a given time. No value means it
 * does; otherwise the first failed test supplies the reason, in the order presence, expiry,
 * action, request. A file that is missing, unreadable, malformed or not active is reported as not
 * found.
 */
#include "korvel/operation_lock.h"

#include "korvel/json_documents.h"
#include "korvel/platform_fs.h"

namespace korvel {
namespace {

std::string string_or_empty(const Json& lock, const char* key) {
  const auto it = lock.find(key);
  return (it != lock.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> check_operation_lock(std::string_view lock_file,
                                                std::string_view action,
                                                std::string_view request_id, double now) {
  if (!path_exists(lock_file)) return std::string(kLockNotFound);
  const auto text = read_utf8_file(lock_file);
  if (!text) return std::string(kLockNotFound);
  const auto lock = parse_json_text(*text);
  if (!lock || !lock->is_object()) return std::string(kLockNotFound);
  const auto status = lock->find("status");
  if (status == lock->end() || !status->is_string() || status->get<std::string>() != "active") {
    return std::string(kLockNotFound);
  }
  const auto expires = lock->find("expires_at");
  // A missing or non-numeric expiry becomes 0, which any positive time has passed.
  const double expires_at = (expires != lock->end() && expires->is_number()) ? expires->get<double>() : 0.0;
  // The expiry moment itself still counts: with expires_at 100, a now of 100 passes and 100.5 is
  // expired.
  if (expires_at < now) return std::string(kLockExpired);
  if (string_or_empty(*lock, "action") != action) return std::string(kLockActionMismatch);
  if (string_or_empty(*lock, "request_id") != request_id) return std::string(kLockRequestMismatch);
  return std::nullopt;
}

}  // namespace korvel
