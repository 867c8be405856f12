/*
 * Pins down the exact text that the state files carry: timestamps, supervisor log lines and the
 * JSON documents for heartbeats and start-up failures. The builders get fixed process ids and
 * times as arguments, so their output can be compared character by character. Only the timestamp
 * test reads the real clock. No test here touches the disk.
 */
#include "korvel/state_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace korvel {
namespace {

// The value must lie between two readings of the same clock taken around the call, so the test
// relies on the system clock not being set back meanwhile.
TEST(Timestamp, IsWallClockSecondsWithFraction) {
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double ts = get_timestamp();
  const double after =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // 1.6e9 seconds after the epoch falls in September 2020, so a count since start-up would not
  // pass.
  EXPECT_GT(ts, 1.6e9);
}

TEST(Timestamp, LogTimeHasExactlyThreeRoundedDecimals) {
  struct Case {
    double ts;
    std::string text;
  };
  // Rounding goes to the nearest thousandth and carries into the whole seconds: 1718000000.9996
  // becomes 1718000001.000. Values below half a thousandth, such as 0.0004, still print three
  // zeros.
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

TEST(Heartbeat, DocumentKeysInFixedOrder) {
  struct Case {
    std::string name;
    Json doc;
    std::string json;
  };
  // Comparing serialized text makes key order part of the check. The builder takes the user data
  // root before the application root, yet app_root comes first in the document. 4294967295 is the
  // largest 32-bit process id and must not turn negative. A time that is not a number becomes
  // null, since JSON has no form for it, and a byte that is not UTF-8 becomes U+FFFD. The start-up
  // failure has an error key and no app_root.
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

}  // namespace
}  // namespace korvel
