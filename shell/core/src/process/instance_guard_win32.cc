// The single-instance guard on Windows: a named mutex in the session's own
// namespace. Whether it existed before is told only by the last error right
// after CreateMutexW, so that error is read before anything else can run.

#include <windows.h>

#include "korvel/process/instance_guard.h"
#include "korvel/result.h"
#include "platform/win32_text.h"

namespace korvel {

void DesktopInstanceGuard::release() noexcept {
  if (!owns_) return;
  owns_ = false;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // the system drops the mutex with its last handle
}

std::string desktop_instance_guard_name() { return "Local\\" + std::string(kInstanceGuardName); }

InstanceGuardAttempt acquire_instance_guard(std::string_view name) {
  InstanceGuardAttempt attempt;
  Result<std::wstring> wide = win32::wide_name(name, "cannot create mutex");
  if (!wide) {
    attempt.error = wide.error().message;
    return attempt;
  }
  // Not initially owned, default security (so never inherited by children).
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, wide->c_str());
  const DWORD last_error = ::GetLastError();
  if (mutex == nullptr) {
    attempt.error = os_error(static_cast<int>(last_error), "cannot create mutex '" + std::string(name) + "'").message;
    return attempt;
  }
  if (last_error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    attempt.outcome = InstanceGuardOutcome::held_elsewhere;
    return attempt;
  }
  attempt.outcome = InstanceGuardOutcome::acquired;
  attempt.guard.emplace(reinterpret_cast<DesktopInstanceGuard::NativeHandle>(mutex));
  return attempt;
}

}  // namespace korvel
