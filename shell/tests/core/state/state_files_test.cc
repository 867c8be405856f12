/*
 * Checks the functions that keep the supervisor's state on disk: timestamps, JSON files replaced
 * through a temporary file, heartbeat documents and the rotating log. Formatters and document
 * builders take the time as an argument, so their output is compared character by character. The
 * functions that write files read the clock themselves, so their times are matched by a pattern or
 * within a tolerance. Each test that writes does so in a ScratchDir of its own, and the log tests
 * depend on the order of their appends.
 */
#include "korvel/state/state_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <regex>
#include <thread>

#include "korvel/platform/host_env.h"
#include "korvel/platform/platform_fs.h"
#include "test_support.h"

namespace korvel {
namespace {

using testing::native;
using testing::ScratchDir;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

TEST(Timestamp, IsWallClockSecondsWithFraction) {
  // The two clock readings enclose the call, so a result in another unit or from another epoch
  // falls outside them.
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double ts = get_timestamp();
  const double after =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_GT(ts, 1.6e9);
}

TEST(Timestamp, LogTimeHasExactlyThreeRoundedDecimals) {
  struct Case {
    double ts;
    std::string text;
  };
  // 12.3456 and 12.3454 lie on either side of the rounding point. 1718000000.9996 must carry into
  // the whole seconds and give 1718000001.000, not a fraction of four digits.
  const std::vector<Case> cases = {
      {1718000000.0, "1718000000.000"},
      {12.3456, "12.346"},
      {12.3454, "12.345"},
      {0.0004, "0.000"},
      {0.0006, "0.001"},
      {1718000000.9996, "1718000001.000"},
      {0.0, "0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_log_time(c.ts), c.text);
  }
  EXPECT_EQ(format_supervisor_log_line(1718000000.5, "panel process started with PID: 42"),
            "[1718000000.500] panel process started with PID: 42\n");
}

TEST(AtomicJson, TemporaryNameReplacesTheExtension) {
  struct Case {
    std::string path, temp;
  };
  // Only the last extension is replaced, so a.tar.gz gives a.tar.tmp. A leading dot starts a name,
  // not an extension, so .env becomes .env.tmp. The temporary file stays in the target's folder,
  // which keeps the rename within one file system.
  const std::vector<Case> cases = {
      {"/u/supervisor/supervisor_heartbeat.json", "/u/supervisor/supervisor_heartbeat.tmp"},
      {"/u/supervisor/action_results/abc.json", "/u/supervisor/action_results/abc.tmp"},
      {"/u/name", "/u/name.tmp"},
      {"/u/.env", "/u/.env.tmp"},
      {"/u/a.tar.gz", "/u/a.tar.tmp"},
      {"/u/a.", "/u/a.tmp"},
      {"rel.json", "rel.tmp"},
      {"/u/\xff.json", "/u/\xff.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(atomic_temp_path(native(c.path)), native(c.temp));
  }
}

TEST(AtomicJson, WritesCompactDocumentAndCreatesFolders) {
  ScratchDir dir;
  const std::string target = dir / "supervisor/action_results/abc.json";
  Json doc = Json::object();
  // b is set before a, and the expected text keeps that order: keys follow insertion, not the
  // alphabet.
  doc["b"] = "值";
  doc["a"] = 1.5;
  ASSERT_TRUE(write_atomic_json(target, doc));
  EXPECT_EQ(read_file(target), R"({"b":"值","a":1.5})");
  // The rename uses up the temporary file, so after a success none may be left.
  EXPECT_FALSE(fs::exists(dir / "supervisor/action_results/abc.tmp"));

  // A longer leftover temporary file is truncated, not partly reused.
  write_file(dir / "supervisor/action_results/abc.tmp", std::string(500, 'x'));
  ASSERT_TRUE(write_atomic_json(target, Json::array({1, 2})));
  EXPECT_EQ(read_file(target), "[1,2]");
  EXPECT_FALSE(fs::exists(dir / "supervisor/action_results/abc.tmp"));
}

TEST(AtomicJson, WritesBelowFoldersWithNonAsciiNames) {
  ScratchDir dir;
  const std::string target = dir / "\xE7\x94\xA8\xE6\x88\xB7 \xE6\x95\xB0\xE6\x8D\xAE/supervisor/state.json";  // 用户 数据
  ASSERT_TRUE(write_atomic_json(target, Json::object({{"k", "\xE5\x80\xBC"}})));
  EXPECT_EQ(read_file(target), "{\"k\":\"\xE5\x80\xBC\"}");
  EXPECT_FALSE(fs::exists(testing::fs_path(atomic_temp_path(target))));
}

TEST(Heartbeat, DocumentKeysInFixedOrder) {
  struct Case {
    std::string name;
    Json doc;
    std::string json;
  };
  // The builder takes the user data root before the app root, but the document lists app_root
  // first; both are strings, so a swap would compile. The third case expects the byte FF to become
  // the replacement character EF BF BD, a clock that is not a number to become null, and the
  // largest 32-bit process id to stay positive. Version and port are written out in each expected
  // text and must be changed along with the program's.
  const std::vector<Case> cases = {
      {"no child yet",
       build_supervisor_heartbeat(1234, "/home/me/.local/share/KorvelTendly", "/opt/tarnbo",
                                  std::nullopt, "initializing", 1718000000.25),
       R"({"pid":1234,"child_pid":null,"role":"supervisor","status":"initializing","version":"0.1.36",)"
       R"("app_root":"/opt/tarnbo","user_data_root":"/home/me/.local/share/KorvelTendly","port":8765,)"
       R"("ts":1718000000.25})"},
      {"running child, Windows paths with non-ASCII",
       build_supervisor_heartbeat(7, R"(C:\Users\张三\AppData\Roaming\KorvelTendly)",
                                  R"(C:\Program Files\Tarnbo\KorvelOperator)", 4321, "running",
                                  1.5),
       R"({"pid":7,"child_pid":4321,"role":"supervisor","status":"running","version":"0.1.36",)"
       R"("app_root":"C:\\Program Files\\Tarnbo\\KorvelOperator",)"
       R"("user_data_root":"C:\\Users\\张三\\AppData\\Roaming\\KorvelTendly","port":8765,"ts":1.5})"},
      {"bytes that are not UTF-8, clock not finite",
       build_supervisor_heartbeat(1, "/home/\xff", "/opt", 4294967295u, "failed",
                                  std::numeric_limits<double>::quiet_NaN()),
       R"({"pid":1,"child_pid":4294967295,"role":"supervisor","status":"failed","version":"0.1.36",)"
       "\"app_root\":\"/opt\",\"user_data_root\":\"/home/\xEF\xBF\xBD\",\"port\":8765,\"ts\":null}"},
      {"start-up failure",
       build_supervisor_startup_failure(
           99, "/home/me/.local/share/KorvelTendly",
           "operator runtime not found near shell executable /opt/x/korvel_operator; refusing to "
           "use shell directory as runtime",
           2.0),
       R"({"pid":99,"child_pid":null,"role":"supervisor","status":"failed",)"
       R"("error":"operator runtime not found near shell executable /opt/x/korvel_operator; )"
       R"(refusing to use shell directory as runtime","version":"0.1.36",)"
       R"("user_data_root":"/home/me/.local/share/KorvelTendly","port":8765,"ts":2.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_compact_json(c.doc), c.json);
  }
}

TEST(Heartbeat, WritesThisProcessAtThisMoment) {
  ScratchDir dir;
  const std::string root = dir / "data";
  ASSERT_TRUE(write_supervisor_heartbeat(root, "/opt/app", 555, "running"));
  const std::string path = root + native("/supervisor/supervisor_heartbeat.json");
  EXPECT_EQ(supervisor_heartbeat_path(root), path);
  const Json doc = Json::parse(read_file(path));
  EXPECT_EQ(doc["pid"], testing::os_process_id());
  EXPECT_EQ(doc["child_pid"], 555);
  // The file was written a moment earlier, so the times cannot be equal; five seconds leave room
  // for a slow machine.
  EXPECT_NEAR(doc["ts"].get<double>(), get_timestamp(), 5.0);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "child_pid", "role", "status", "version",
                                            "app_root", "user_data_root", "port", "ts"}));

  // The failure goes to the same path as the heartbeat. That app_root is gone afterwards shows
  // that the document was replaced as a whole, not merged.
  ASSERT_TRUE(write_supervisor_startup_failure(root, "boom"));
  const Json failure = Json::parse(read_file(path));
  EXPECT_EQ(failure["status"], "failed");
  EXPECT_EQ(failure["error"], "boom");
  EXPECT_FALSE(failure.contains("app_root"));
}

TEST(SupervisorLog, AppendsTimedLinesAndCreatesTheFolder) {
  ScratchDir dir;
  const std::string root = dir / "data";
  EXPECT_EQ(supervisor_log_path(root), root + native("/logs/supervisor.log"));
  ASSERT_TRUE(append_supervisor_log(root, "panel process started with PID: 42"));
  ASSERT_TRUE(append_supervisor_log(root, "健康检查通过"));
  const std::string log = read_file(supervisor_log_path(root));
  const std::regex line(R"(\[\d+\.\d{3}\] panel process started with PID: 42\n)"
                        R"(\[\d+\.\d{3}\] 健康检查通过\n)");
  // regex_match must cover the whole text, so an extra, missing or reordered line fails as well.
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

TEST(SupervisorLog, RotatesBySizeAndKeepsABoundedNumberOfParts) {
  ScratchDir dir;
  const std::string root = dir / "data";
  const std::string log = supervisor_log_path(root);
  // a full log: the next line starts a new file and the full one becomes .1
  std::string line_text(200, 'x');
  // Each round writes one line and then fills the log to its limit, so the next append rotates.
  // After rounds 0 to 3 and the newest line, round 3 is in .1 and round 2 in .2, while rounds 0
  // and 1 have been dropped.
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(append_supervisor_log(root, "round " + std::to_string(round) + " " + line_text));
    std::string filler(static_cast<std::size_t>(kSupervisorLogMaxBytes), 'f');
    // The filler is written directly, since going through append_supervisor_log could itself set
    // off a rotation.
    std::FILE* file = std::fopen(log.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fwrite(filler.data(), 1, filler.size(), file);
    std::fclose(file);
  }
  ASSERT_TRUE(append_supervisor_log(root, "the newest line"));
  EXPECT_TRUE(std::regex_match(read_file(log), std::regex(R"(\[\d+\.\d{3}\] the newest line\n)"))) << read_file(log).substr(0, 200);
  EXPECT_TRUE(path_exists(log + ".1"));
  EXPECT_TRUE(path_exists(log + ".2"));
  EXPECT_FALSE(path_exists(log + ".3"));
  // .1 is the part before the newest: it begins with the last round's line
  EXPECT_EQ(read_file(log + ".1").rfind("[", 0), 0u);
  EXPECT_NE(read_file(log + ".1").find("round 3 "), std::string::npos);
  EXPECT_NE(read_file(log + ".2").find("round 2 "), std::string::npos);
}

TEST(SupervisorLog, ASmallLogIsNotRotated) {
  ScratchDir dir;
  ASSERT_TRUE(append_supervisor_log(dir.path(), "one"));
  rotate_supervisor_log_if_full(dir.path());
  EXPECT_FALSE(path_exists(supervisor_log_path(dir.path()) + ".1"));
  // With a limit of one byte even this single line counts as full. Rotation only renames the log;
  // no new one exists until the next append.
  rotate_supervisor_log_if_full(dir.path(), 1);
  EXPECT_TRUE(path_exists(supervisor_log_path(dir.path()) + ".1"));
  EXPECT_FALSE(path_exists(supervisor_log_path(dir.path())));
}

TEST(SupervisorLog, LinesFromManyThreadsStayWhole) {
  if (testing::running_under_wine()) {
    GTEST_SKIP() << "wine emulates appending handles with a size query and a positioned write (no O_APPEND), "
                    "so concurrent appends can overwrite each other under wine; Windows appends atomically";
  }
  ScratchDir dir;
  // The pattern below allows one digit for the writer, so there can be at most ten threads. The
  // lines must also stay under the rotation limit together, about 21,000 bytes here, or part of
  // them would move to another file.
  constexpr int kThreads = 4, kLines = 150;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The references
    // stay valid, as all threads are joined before the test ends.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        (void)append_supervisor_log(dir.path(),
                                    "writer " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::string log = read_file(dir / "logs/supervisor.log");
  const std::regex line(R"(\[\d+\.\d{3}\] writer \d line \d+)");
  int count = 0;
  std::size_t start = 0;
  // The loop takes one line per line feed and leaves start just behind the last one.
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    ++count;
    EXPECT_TRUE(std::regex_match(log.substr(start, end - start), line)) << log.substr(start, end - start);
  }
  // Nothing may follow the last line feed, so a line cut short at the end is noticed.
  EXPECT_EQ(start, log.size());
  // The writers ignore the result of each append, so a lost line shows up only here, as a count
  // below 600.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace korvel
