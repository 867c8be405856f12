/*
 * Lets one process at a time hold a lock on a named file. The file is opened, checked and then
 * locked without waiting; the open descriptor carries the lock and passes into the guard, whose
 * release closes it. The file stays on disk, so its presence alone does not mean that an instance
 * is running.
 */
#include "korvel/process/instance_guard.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "korvel/result.h"

namespace korvel {
namespace {

std::string system_text(int code, std::string_view what) { return os_error(code, what).message; }

}  // namespace

void DesktopInstanceGuard::release() noexcept {
  // Clearing owns_ before closing makes a repeated call harmless: it cannot close a descriptor
  // number reused since.
  if (!owns_) return;
  owns_ = false;
  ::close(static_cast<int>(handle_));  // closing the descriptor drops the lock
}

std::string desktop_instance_guard_name() {
  const std::string file = std::string(kInstanceGuardName) + ".lock";
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls through to /tmp, where the user id in the name keeps
  // users apart.
  if (runtime_dir && runtime_dir[0] == '/') return std::string(runtime_dir) + "/" + file;
  return "/tmp/" + std::string(kInstanceGuardName) + "-" + std::to_string(::getuid()) + ".lock";
}

InstanceGuardAttempt acquire_instance_guard(std::string_view name) {
  InstanceGuardAttempt attempt;
  const std::string path(name);
  // O_CLOEXEC: a child must never inherit the descriptor, or the lock would
  // outlive this process. O_NOFOLLOW: the fallback lives in a shared /tmp.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    attempt.error = system_text(errno, "cannot open lock file '" + path + "'");
    return attempt;
  }
  struct stat info {};
  // Inspecting the descriptor, not the path, ensures that the file checked is the one locked.
  if (::fstat(fd, &info) != 0) {
    attempt.error = system_text(errno, "cannot inspect lock file '" + path + "'");
    ::close(fd);
    return attempt;
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    attempt.error = "lock file '" + path + "' is not a regular file of this user";
    ::close(fd);
    return attempt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close() may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) {
      attempt.outcome = InstanceGuardOutcome::held_elsewhere;
    } else {
      attempt.error = system_text(code, "cannot lock '" + path + "'");
    }
    return attempt;
  }
  attempt.outcome = InstanceGuardOutcome::acquired;
  attempt.guard.emplace(static_cast<DesktopInstanceGuard::NativeHandle>(fd));
  return attempt;
}

}  // namespace korvel
