#pragma once
// The operation lock the panel service takes (`supervisor/operation_lock.json`)
// before it asks for a mutating action.
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::string_view kLockNotFound = "failed lock_not_found";
inline constexpr std::string_view kLockExpired = "failed lock_expired";
inline constexpr std::string_view kLockActionMismatch = "failed lock_action_mismatch";
inline constexpr std::string_view kLockRequestMismatch = "failed lock_request_mismatch";

// Tests the lock file (path text) against a request. Returns nothing when the lock is an
// active lock, not expired at `now` (seconds since the Unix epoch; a lock that
// expires exactly now still holds), taken for `action` and `request_id`;
// otherwise the failure message. A missing, unreadable or malformed file, and
// any status other than "active", are all "failed lock_not_found". The file is
// only read; a leading byte-order mark is not skipped.
std::optional<std::string> check_operation_lock(std::string_view lock_file,
                                                std::string_view action,
                                                std::string_view request_id, double now);

}  // namespace korvel
