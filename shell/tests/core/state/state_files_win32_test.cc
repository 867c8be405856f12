// State files on Windows: failures as the system reports them, names that
// are not valid text, a rename refused because another process holds the
// target, and path text of names with unpaired surrogates.
#include "korvel/state/state_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "korvel/text/utf16_text.h"
#include "test_support.h"

namespace korvel {
namespace {

using testing::ScratchDir;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Converts WTF-8 path text to the UTF-16 that the wide Windows calls take. A Windows wchar_t holds
// 16 bits, so the units copy over one for one, unpaired surrogates included. Text that cannot be
// decoded gives an empty string.
std::wstring wide(std::string_view path_text) {
  const std::optional<std::u16string> units = utf16_from_wtf8(path_text);
  return units ? std::wstring(units->begin(), units->end()) : std::wstring();
}

// Each row makes a different step of the write fail. The checks after the loop then show that the
// file or folder that stood in the way is still as it was.
TEST(AtomicJson, BadTargetsFailWithTheSystemsErrorAndLeaveNoHalfFile) {
  ScratchDir dir;
  write_file(dir / "plainfile", "keep");
  fs::create_directories(testing::fs_path(dir / "folder/inner"));
  write_file(dir / "old.json", "{\"old\":true}");
  fs::create_directories(testing::fs_path(dir / "old.tmp"));  // the temporary name is taken by a folder

  struct Case {
    std::string name, path;
    DWORD os_code;
    std::string text;
  };
  // The temporary name is the target with its extension replaced by .tmp, so old.json goes through
  // old.tmp and folder goes through folder.tmp. The NUL row passes the length 9 because a plain
  // literal would end at the embedded zero byte. An empty path is reported without a system error,
  // hence the code 0.
  const std::vector<Case> cases = {
      // The file where a folder should be is named in the error.
      {"folder cannot be created", dir / "plainfile/sub/x.json", ERROR_ALREADY_EXISTS, "plainfile'"},
      {"rename onto a folder", dir / "folder", ERROR_ACCESS_DENIED, "onto"},
      {"temporary name is a folder", dir / "old.json", ERROR_ACCESS_DENIED, "old.tmp"},
      {"NUL byte in path", dir.path() + std::string("\\a\0b.json", 9), ERROR_INVALID_NAME, "NUL byte"},
      {"bytes that are not text", dir / "\xff\xfe-data/state.json", ERROR_INVALID_NAME, "not valid Unicode"},
      {"empty path", "", 0, "names no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> written = write_atomic_json(c.path, Json::object({{"new", true}}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().os_code, static_cast<int>(c.os_code)) << written.error().message;
    EXPECT_NE(written.error().message.find(c.text), std::string::npos) << written.error().message;
    // With code 0 there is no system error whose text the message could carry.
    if (c.os_code != 0) {
      EXPECT_NE(written.error().message.find(os_error_text(static_cast<int>(c.os_code))), std::string::npos)
          << written.error().message;
    }
  }
  EXPECT_EQ(read_file(dir / "plainfile"), "keep");
  EXPECT_EQ(read_file(dir / "old.json"), "{\"old\":true}");
  EXPECT_TRUE(fs::is_directory(testing::fs_path(dir / "folder/inner")));
  // The rename onto the folder failed after the temporary file was complete.
  EXPECT_EQ(read_file(dir / "folder.tmp"), R"({"new":true})");
}

TEST(AtomicJson, FailedRenameKeepsOldFileAndLeavesTemporary) {
  ScratchDir dir;
  const std::string target = dir / "supervisor_heartbeat.json";
  write_file(target, R"({"status":"running"})");
  // Another process reading the heartbeat without allowing deletion, as
  // most Windows programs open files, blocks the replace.
  const HANDLE reader = ::CreateFileW(wide(target).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The result is checked only after the handle is closed, so a failing assertion cannot leave the
  // target locked.
  const Result<void> written = write_atomic_json(target, Json::object({{"status", "failed"}}));
  ::CloseHandle(reader);
  ASSERT_FALSE(written);
  // Just a non-zero code is asked for, so the test does not depend on which error the system picks
  // for a blocked replace.
  EXPECT_NE(written.error().os_code, 0);
  EXPECT_NE(written.error().message.find("supervisor_heartbeat.tmp' onto"), std::string::npos)
      << written.error().message;
  EXPECT_EQ(read_file(target), R"({"status":"running"})");
  // The new content was complete before the rename was tried, so it stays beside the target. The
  // write that follows has to cope with this leftover.
  EXPECT_EQ(read_file(dir / "supervisor_heartbeat.tmp"), R"({"status":"failed"})");
  // Once the reader is gone the next write goes through.
  ASSERT_TRUE(write_atomic_json(target, Json::object({{"status", "failed"}})));
  EXPECT_EQ(read_file(target), R"({"status":"failed"})");
}

TEST(AtomicJson, WritesPathsLongerThanTheClassicLimit) {
  ScratchDir dir;
  std::string target = dir.path();
  // Each round adds a backslash and 40 equal letters, 41 characters in all. A scratch path of 60
  // characters would reach 429 after nine rounds. The single names stay short, so it is the total
  // length that passes MAX_PATH.
  for (int i = 0; target.size() < 400; ++i) target += "\\" + std::string(40, static_cast<char>('a' + i));
  target += "\\supervisor_heartbeat.json";
  ASSERT_GT(target.size(), static_cast<std::size_t>(MAX_PATH));
  const Result<void> written = write_atomic_json(target, Json::object({{"status", "running"}}));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(target), R"({"status":"running"})");
  // The log root is a new folder beside the heartbeat file, so creating folders and appending must
  // work at this depth as well.
  ASSERT_TRUE(append_supervisor_log(target + "-root", "deep"));
}

TEST(Heartbeat, UnpairedSurrogateInAPathBecomesOneReplacementCharacter) {
  // C:\Users\a<U+D800>b as the system hands it over (WTF-8 path text).
  const Json doc = build_supervisor_heartbeat(7, "C:\\Users\\a\xED\xA0\x80" "b", "C:\\App", std::nullopt,
                                              "running", 1.0);
  // ED A0 80 encodes the single surrogate U+D800 and must become one U+FFFD (EF BF BD), not one
  // for each byte. The literals are split before the b because b is a hex digit and would be read
  // as part of the escape.
  EXPECT_EQ(doc["user_data_root"], "C:\\Users\\a\xEF\xBF\xBD" "b");
  EXPECT_NE(to_compact_json(doc).find(R"("user_data_root":"C:\\Users\\a)" "\xEF\xBF\xBD" R"(b")"),
            std::string::npos);
}

// The two roots fail at different steps: below file-root no log folder can be created, while in
// dir-log the name supervisor.log belongs to a folder and cannot be opened for appending.
TEST(SupervisorLog, FailuresCarryTheSystemsText) {
  ScratchDir dir;
  write_file(dir / "file-root", "x");
  fs::create_directories(testing::fs_path(dir / "dir-log/logs/supervisor.log"));
  struct Case {
    std::string root;
    DWORD os_code;
  };
  const std::vector<Case> cases = {
      {dir / "file-root", ERROR_ALREADY_EXISTS},
      {dir / "dir-log", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    const Result<void> appended = append_supervisor_log(c.root, "x");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().os_code, static_cast<int>(c.os_code)) << appended.error().message;
    EXPECT_NE(appended.error().message.find(os_error_text(appended.error().os_code)), std::string::npos);
  }
}

TEST(SupervisorLog, LinesEndWithALineFeedOnly) {
  ScratchDir dir;
  ASSERT_TRUE(append_supervisor_log(dir.path(), "one"));
  ASSERT_TRUE(append_supervisor_log(dir.path(), "two"));
  const std::string log = read_file(supervisor_log_path(dir.path()));
  // A stream in text mode on Windows would turn each line feed into a carriage return and a line
  // feed.
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

}  // namespace
}  // namespace korvel
