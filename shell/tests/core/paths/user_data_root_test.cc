// The user-data root's write check and the runtime's last own log line.
#include "korvel/paths/user_data_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "korvel/state/state_files.h"
#include "test_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The count of two covers everything directly under the root: a probe file left behind by the
// write check would make it three. Neither "new" nor "root" exists beforehand, so the check has to
// create the parents too.
TEST(UserDataRoot, WritableRootIsCreatedAndLeftClean) {
  testing::ScratchDir dir;
  const fs::path root = fs::path(dir.path()) / "new" / "root";
  ASSERT_TRUE(check_user_data_root_writable(root.string()).has_value());
  EXPECT_TRUE(fs::is_directory(root / "supervisor"));
  EXPECT_TRUE(fs::is_directory(root / "logs"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
}

// A regular file as a parent folder makes creation fail whatever rights the test runs with, which
// a read-only folder would not do for an administrator.
TEST(UserDataRoot, AFileInThePathIsAnError) {
  testing::ScratchDir dir;
  std::ofstream(fs::path(dir.path()) / "file") << "x";
  const std::string root = (fs::path(dir.path()) / "file" / "root").string();
  auto checked = check_user_data_root_writable(root);
  ASSERT_FALSE(checked.has_value());
  const std::string text = user_data_root_error_text(root, checked.error());
  // Only the fixed prefix and the path are compared, because the reason after the last colon comes
  // from the error and its wording can differ between systems.
  EXPECT_TRUE(text.starts_with("用户数据目录无法写入（只读、已满或没有权限）：" + root + "：")) << text;
}

TEST(UserDataRoot, LastRuntimeLineTable) {
  struct Case {
    const char* name;
    const char* log;  // nullptr: no log
    const char* expected;
  };
  // The empty string is the answer both for a missing log and for a log with nothing to report. In
  // the third case the timestamped exit line comes last, yet the unstamped line before it is
  // returned.
  const Case cases[] = {
      {"no log", nullptr, ""},
      {"no start", "[1.000] shell started\n", ""},
      {"launcher line after the start",
       "\n[1.000] starting panel runtime\nPanel 后台启动失败：数据目录是只读的\n[2.000] panel process exited\n",
       "Panel 后台启动失败：数据目录是只读的"},
      {"only the newest start counts",
       "\n[1.000] starting panel runtime\nold failure\n\n[3.000] starting panel runtime\n[3.100] panel exited\n", ""},
      {"last of several, CR LF", "[1.000] starting panel runtime\r\nfirst\r\nsecond\r\n", "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    if (c.log) {
      fs::create_directories(fs::path(dir.path()) / "logs");
      // Binary mode keeps the line ends as written in the table. Text mode on Windows would turn
      // "\r\n" into "\r\r\n".
      std::ofstream(supervisor_log_path(dir.path()), std::ios::binary) << c.log;
    }
    EXPECT_EQ(last_runtime_output_line(dir.path()), c.expected);
  }
}

TEST(UserDataRoot, LongAndBrokenLinesAreCutAndCleaned) {
  testing::ScratchDir dir;
  fs::create_directories(fs::path(dir.path()) / "logs");
  std::ofstream(supervisor_log_path(dir.path()), std::ios::binary)
      << "[1.000] starting panel runtime\n" << std::string(1000, 'x') << "\xff\n";
  const std::string line = last_runtime_output_line(dir.path());
  EXPECT_EQ(line, std::string(400, 'x'));
}

}  // namespace
}  // namespace korvel
