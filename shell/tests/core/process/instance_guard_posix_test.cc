/*
 * Checks the lock file that lets one supervisor run at a time: who gets the guard, what others are
 * told, and when it becomes free again. The fixture gives each test a scratch folder in which
 * acquire_instance_guard is called on the same path repeatedly, from this process and from a
 * forked one. The last test needs no lock and only checks how the default path follows
 * XDG_RUNTIME_DIR.
 */
#include "korvel/process/instance_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <filesystem>
#include <unistd.h>

namespace korvel {
namespace {

namespace fs = std::filesystem;

class InstanceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/korvel-guard-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string lock_path() const { return (dir_ / "KorvelOperatorSupervisor-v1.lock").string(); }
  fs::path dir_;
};

TEST_F(InstanceGuardTest, FirstTakerOwnsSecondFindsItHeldUntilReleased) {
  auto first = acquire_instance_guard(lock_path());
  ASSERT_EQ(first.outcome, InstanceGuardOutcome::acquired) << first.error;
  ASSERT_TRUE(first.guard.has_value());

  // Tried from the same process on purpose. A lock that belongs to the process as a whole, such as
  // a classic fcntl record lock, would let this second call through.
  auto second = acquire_instance_guard(lock_path());
  EXPECT_EQ(second.outcome, InstanceGuardOutcome::held_elsewhere);
  EXPECT_FALSE(second.guard.has_value());
  // A guard held by someone else is a normal answer, so it brings no error text.
  EXPECT_EQ(second.error, "");

  first.guard.reset();  // the owner ends
  auto third = acquire_instance_guard(lock_path());
  EXPECT_EQ(third.outcome, InstanceGuardOutcome::acquired);
}

TEST_F(InstanceGuardTest, HeldByAnotherProcess) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child takes the guard and reports with one byte, so the parent's read returns only after
  // the attempt. It then pauses with the guard in hand until it is killed; `_exit` would keep it
  // from running the parent's exit handlers.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = acquire_instance_guard(lock_path());
    const char ok = held.outcome == InstanceGuardOutcome::acquired ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_EQ(acquire_instance_guard(lock_path()).outcome, InstanceGuardOutcome::held_elsewhere);
  kill(child, SIGKILL);
  // Waits until the child is really gone: kill only sends the signal, and the lock could still be
  // held at the next attempt.
  waitpid(child, nullptr, 0);
  // The operating system dropped the dead owner's lock.
  EXPECT_EQ(acquire_instance_guard(lock_path()).outcome, InstanceGuardOutcome::acquired);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(InstanceGuardTest, UnavailableCarriesTheSystemText) {
  auto missing = acquire_instance_guard((dir_ / "no-such-folder" / "x.lock").string());
  EXPECT_EQ(missing.outcome, InstanceGuardOutcome::unavailable);
  EXPECT_FALSE(missing.guard.has_value());
  EXPECT_EQ(missing.error, "cannot open lock file '" + (dir_ / "no-such-folder" / "x.lock").string() +
                               "': No such file or directory (os error 2)");

  // A link planted where the lock belongs is never followed.
  fs::create_symlink(dir_ / "elsewhere", lock_path());
  auto linked = acquire_instance_guard(lock_path());
  EXPECT_EQ(linked.outcome, InstanceGuardOutcome::unavailable);
  EXPECT_NE(linked.error.find("os error"), std::string::npos) << linked.error;
  // The link points to nothing, so an open that followed it while creating the lock would have
  // left this file behind.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(InstanceGuardTest, ChildrenDoNotInheritTheGuard) {
  auto owner = acquire_instance_guard(lock_path());
  ASSERT_EQ(owner.outcome, InstanceGuardOutcome::acquired);
  const int fd = static_cast<int>(owner.guard->native_handle());
  // The flag acts at exec, so a started program does not keep the lock after its owner has ended.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(InstanceGuardName, SessionRuntimeFolderElsePerUserFileInTmp) {
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1), 0);
  EXPECT_EQ(desktop_instance_guard_name(), "/run/user/4242/KorvelOperatorSupervisor-v1.lock");
  // The folder is shared by all users, so the user id keeps their locks apart.
  const std::string fallback = "/tmp/KorvelOperatorSupervisor-v1-" + std::to_string(getuid()) + ".lock";
  // An empty or relative value counts as not set: the second would make the lock depend on the
  // current folder, and two instances could miss each other.
  for (const char* value : {"", "relative/dir"}) {
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", value, 1), 0);
    EXPECT_EQ(desktop_instance_guard_name(), fallback) << value;
  }
  ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
  EXPECT_EQ(desktop_instance_guard_name(), fallback);
}

}  // namespace
}  // namespace korvel
