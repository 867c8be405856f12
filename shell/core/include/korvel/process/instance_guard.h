#pragma once
// The single-instance guard: one runtime owner per login session.
//
// Windows: the named mutex "Local\KorvelOperatorSupervisor-v1" (last error 183
// means another owner). Elsewhere: an exclusive flock on
// $XDG_RUNTIME_DIR/KorvelOperatorSupervisor-v1.lock, or on
// /tmp/KorvelOperatorSupervisor-v1-<uid>.lock without a runtime folder. Either
// way the operating system drops the guard when the owner process ends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::string_view kInstanceGuardName = "KorvelOperatorSupervisor-v1";

// Owns the guard's handle (a file descriptor or a mutex HANDLE); releasing the
// guard closes it. Move-only.
class DesktopInstanceGuard {
 public:
  using NativeHandle = std::intptr_t;

  explicit DesktopInstanceGuard(NativeHandle handle) noexcept : handle_(handle), owns_(true) {}
  DesktopInstanceGuard(DesktopInstanceGuard&& other) noexcept : handle_(other.handle_), owns_(other.owns_) {
    other.owns_ = false;
  }
  DesktopInstanceGuard& operator=(DesktopInstanceGuard&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      owns_ = other.owns_;
      other.owns_ = false;
    }
    return *this;
  }
  DesktopInstanceGuard(const DesktopInstanceGuard&) = delete;
  DesktopInstanceGuard& operator=(const DesktopInstanceGuard&) = delete;
  ~DesktopInstanceGuard() { release(); }

  NativeHandle native_handle() const { return handle_; }

 private:
  void release() noexcept;

  NativeHandle handle_;
  bool owns_;
};

enum class InstanceGuardOutcome {
  acquired,        // this process is the runtime owner and holds the guard
  held_elsewhere,  // another process holds it: not the runtime owner
  unavailable,     // the guard cannot be created: runtime owner without a guard
};

struct InstanceGuardAttempt {
  InstanceGuardOutcome outcome = InstanceGuardOutcome::unavailable;
  std::optional<DesktopInstanceGuard> guard;  // set when acquired
  std::string error;                          // the system's text when unavailable
};

// Where this session's guard lives: the mutex name on Windows, the lock file
// path elsewhere (from XDG_RUNTIME_DIR as read now).
std::string desktop_instance_guard_name();

// Tries to take the guard named `name` (see desktop_instance_guard_name).
InstanceGuardAttempt acquire_instance_guard(std::string_view name);

// Tries to take this session's guard.
inline InstanceGuardAttempt acquire_desktop_instance_guard() {
  return acquire_instance_guard(desktop_instance_guard_name());
}

}  // namespace korvel
