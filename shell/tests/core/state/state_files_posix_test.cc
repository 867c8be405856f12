// State files on POSIX: failures as the kernel reports them, names that
// are not UTF-8, and a rename that the file system refuses.
#include "korvel/state/state_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "test_support.h"

namespace korvel {
namespace {

using testing::ScratchDir;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Makes a folder refuse renames into it: read-only for an ordinary user; for
// root (who ignores permissions) the immutable flag on the file, which root
// must respect. Returns false when neither works on this file system.
class RenameBlocker {
 public:
  // active_ becomes true only if the chmod or the flag took effect, so the destructor undoes
  // nothing that was not done.
  RenameBlocker(const std::string& folder, const std::string& file) : folder_(folder), file_(file) {
    if (!testing::running_as_root()) {
      active_ = ::chmod(folder_.c_str(), 0555) == 0;
      return;
    }
    active_ = set_immutable(true);
  }
  // A blocker must be declared after its ScratchDir: it is then destroyed first, and the folder
  // can be changed again before the ScratchDir's own destructor runs.
  ~RenameBlocker() {
    if (!active_) return;
    if (testing::running_as_root()) {
      set_immutable(false);
    } else {
      ::chmod(folder_.c_str(), 0755);
    }
  }
  bool active() const { return active_; }

 private:
  // Returns false if the file cannot be opened, the file system keeps no such flags, or the change
  // is refused.
  bool set_immutable(bool on) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      // The flags are read first and only one bit is changed, so the file's other attributes
      // survive.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  std::string folder_, file_;
  bool active_ = false;
};

// The bytes FF and FE never occur in UTF-8, but Linux accepts them in names. The folder does not
// exist beforehand, so creating it must cope with them as well.
TEST(AtomicJson, WritesToPathsThatAreNotUtf8) {
  ScratchDir dir;
  const std::string target = dir / "\xff\xfe-data/state.json";
  ASSERT_TRUE(write_atomic_json(target, Json::object({{"k", "v"}})));
  EXPECT_EQ(read_file(target), R"({"k":"v"})");
}

TEST(AtomicJson, BadTargetsFailWithTheSystemsErrorAndLeaveNoHalfFile) {
  ScratchDir dir;
  write_file(dir / "plainfile", "keep");
  fs::create_directories(dir / "folder/inner");
  write_file(dir / "old.json", "{\"old\":true}");
  fs::create_directories(dir / "old.tmp");  // the temporary name is taken by a folder

  struct Case {
    std::string name, path;
    int os_code;
    std::string text;
  };
  // The 300-letter name exceeds the usual limit of 255 bytes for one name. The NUL case passes its
  // length, 9, because the literal would otherwise end after "/a".
  const std::vector<Case> cases = {
      {"folder cannot be created", dir / "plainfile/sub/x.json", ENOTDIR, "Not a directory"},
      {"rename onto a folder", dir / "folder", EISDIR, "Is a directory"},
      {"temporary name is a folder", dir / "old.json", EISDIR, "Is a directory"},
      {"name too long", dir / (std::string(300, 'n') + ".json"), ENAMETOOLONG, "File name too long"},
      {"path too long", dir.path() + std::string(2100, '/') + std::string(2100, 'p') + "/x.json",
       ENAMETOOLONG, "File name too long"},
      {"NUL byte in path", dir.path() + std::string("/a\0b.json", 9), EINVAL, "NUL byte"},
      {"empty path", "", 0, "names no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> written = write_atomic_json(c.path, Json::object({{"new", true}}));
    ASSERT_FALSE(written);
    // Zero marks a case where only the message is checked, as for the empty path.
    if (c.os_code != 0) {
      EXPECT_EQ(written.error().os_code, c.os_code);
    }
    EXPECT_NE(written.error().message.find(c.text), std::string::npos) << written.error().message;
  }
  // Checked after all cases, so none of the failed writes may have touched what was there before.
  EXPECT_EQ(read_file(dir / "plainfile"), "keep");
  EXPECT_EQ(read_file(dir / "old.json"), "{\"old\":true}");
  EXPECT_TRUE(fs::is_directory(dir / "folder/inner"));
  // The rename onto the folder failed after the temporary file was complete.
  EXPECT_EQ(read_file(dir / "folder.tmp"), R"({"new":true})");
}

TEST(AtomicJson, FailedRenameKeepsOldFileAndLeavesTemporary) {
  ScratchDir dir;
  const std::string target = dir / "supervisor_heartbeat.json";
  write_file(target, R"({"status":"running"})");
  RenameBlocker blocker(dir.path(), target);
  // The skip returns from the test here, and the inactive blocker then has nothing to restore.
  if (!blocker.active()) GTEST_SKIP() << "this file system offers no way to make a rename fail";
  const Result<void> written = write_atomic_json(target, Json::object({{"status", "failed"}}));
  ASSERT_FALSE(written);
  // The code depends on the way of blocking: a read-only folder gives EACCES, an immutable file
  // EPERM. So only a nonzero code is required.
  EXPECT_NE(written.error().os_code, 0);
  EXPECT_NE(written.error().message.find("supervisor_heartbeat"), std::string::npos);
  EXPECT_EQ(read_file(target), R"({"status":"running"})");
  // Only root gets as far as the rename. For an ordinary user the read-only folder already refuses
  // the new temporary file, so there is none to look at.
  if (testing::running_as_root()) {
    EXPECT_EQ(read_file(dir / "supervisor_heartbeat.tmp"), R"({"status":"failed"})");
  }
}

TEST(SupervisorLog, FailuresCarryTheSystemsText) {
  ScratchDir dir;
  write_file(dir / "file-root", "x");
  fs::create_directories(dir / "dir-log/logs/supervisor.log");
  struct Case {
    std::string root;
    int os_code;
  };
  // In turn: the root is a plain file, so no logs folder fits below it; the log's own name is
  // taken by a folder; and the root's name is too long.
  const std::vector<Case> cases = {
      {dir / "file-root", ENOTDIR},
      {dir / "dir-log", EISDIR},
      {dir.path() + "/" + std::string(300, 'r'), ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    const Result<void> appended = append_supervisor_log(c.root, "x");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().os_code, c.os_code);
    EXPECT_NE(appended.error().message.find(os_error_text(c.os_code)), std::string::npos);
  }
}

}  // namespace
}  // namespace korvel
