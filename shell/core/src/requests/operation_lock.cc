/*
 * Decides whether the operation lock covers a given request, returning no value when it does and a
 * reason otherwise.
 */
#include "korvel/requests/operation_lock.h"

#include "korvel/json/json_documents.h"
#include "korvel/json/json_fields.h"
#include "korvel/platform/platform_fs.h"

namespace korvel {
std::optional<std::string> check_operation_lock(std::string_view lock_file,
                                                std::string_view action,
                                                std::string_view request_id, double now) {
  if (!path_exists(lock_file)) return std::string(kLockNotFound);
  const auto lock = read_json_file(lock_file);
  // An unreadable or inactive lock is reported like an absent one.
  if (!lock || !string_field_is(*lock, "status", "active")) return std::string(kLockNotFound);
  const auto expires = lock->find("expires_at");
  // A missing or non-numeric expiry counts as 0, so the lock is expired at any positive time.
  const double expires_at = (expires != lock->end() && expires->is_number()) ? expires->get<double>() : 0.0;
  // A lock expiring exactly now still holds.
  if (expires_at < now) return std::string(kLockExpired);
  if (string_field_or_empty(*lock, "action") != action) return std::string(kLockActionMismatch);
  if (string_field_or_empty(*lock, "request_id") != request_id) return std::string(kLockRequestMismatch);
  return std::nullopt;
}

}  // namespace korvel
