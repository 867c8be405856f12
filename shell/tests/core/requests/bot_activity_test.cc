/*
 * Checks how the process id file and the activity report of a bot are condensed into one of three
 * verdicts: idle, busy or unknown_running. The first test covers parsing of the id text alone. The
 * table test then writes both files into a temporary folder and evaluates them through a probe
 * that supplies a fixed clock and a fake process lookup, so no real process or time is involved.
 * The id file is decisive first: without a usable id of a running process the verdict is idle and
 * the report has no influence. A final test covers an id file that cannot be read at all.
 */
#include "korvel/requests/bot_activity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "requests/request_fixtures.h"

namespace korvel {
namespace {

using testing::TempFolder;
using testing::write_file;

// The accepted range is that of a 32-bit unsigned number: 4294967295 parses, while 4294967296
// yields nothing instead of wrapping to 0. One plus sign is allowed but no minus sign, not even in
// "-0". Surrounding white space is dropped, including the ideographic space U+3000, yet only ASCII
// digits count as digits.
TEST(ServicePid, ParsesUnsignedDecimalWithOptionalPlus) {
  const struct {
    std::string content;
    // Empty means the text was rejected, which differs from a parsed id of 0 as in "\t+0\n".
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"4242", 4242},
      {" 4242\r\n", 4242},
      {"+4242", 4242},
      {"\t+0\n", 0},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"42 42", std::nullopt},
      {"0x10", std::nullopt},
      {"4242abc", std::nullopt},
      {"١٢", std::nullopt},  // Arabic-Indic digits
      {"\xE3\x80\x80" "77\xE3\x80\x80", 77},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_service_pid(c.content), c.pid) << "'" << c.content << "'";
}

// The fraction .25 is exact in binary, so adding whole seconds stays exact too. A report at kNow -
// 60 is therefore exactly 60 seconds old, which the boundary cases rely on.
constexpr double kNow = 1'700'000'000.25;

struct ActivityCase {
  const char* name;
  std::optional<std::string> service_pid;  // content of logs/service.pid, absent = no file
  std::optional<std::string> report;       // content of supervisor/bot_activity.json
  std::string verdict;
  // False for the cases where no id can be read from service.pid, since there is then no process
  // to ask about.
  bool asks_for_process = true;
};

std::string report(const std::string& fields) { return "{" + fields + "}"; }
// The offset is in seconds relative to kNow: negative makes an old report, positive one from the
// future.
std::string ts(double offset) { return "\"ts\":" + testing::Json(kNow + offset).dump(); }

std::vector<ActivityCase> activity_cases() {
  const std::string fresh = ts(0);
  return {
      {"no service.pid", std::nullopt, report("\"active_sessions\":3," + fresh), "idle", false},
      {"unparsable service.pid", "bot", report("\"active_sessions\":3," + fresh), "idle", false},
      {"process not running", "5151", report("\"active_sessions\":3," + fresh), "idle"},
      {"padded pid, fresh idle report", " 4242\r\n", report("\"pid\":4242,\"active_sessions\":0," + fresh), "idle"},
      {"no report", "4242", std::nullopt, "unknown_running"},
      {"report not JSON", "4242", "{\"active_sessions\":0,", "unknown_running"},
      {"report with byte-order mark", "4242", "\xEF\xBB\xBF" + report("\"active_sessions\":0," + fresh),
       "unknown_running"},
      {"report not an object", "4242", "[0]", "unknown_running"},
      {"report not UTF-8", "4242", report("\"active_sessions\":0," + fresh + ",\"x\":\"\xFF\""), "unknown_running"},
      {"pid as string", "4242", report("\"pid\":\"4242\",\"active_sessions\":0," + fresh), "unknown_running"},
      {"pid null", "4242", report("\"pid\":null,\"active_sessions\":0," + fresh), "idle"},
      {"pid fractional", "4242", report("\"pid\":1.5,\"active_sessions\":0," + fresh), "idle"},
      {"sessions missing", "4242", report(fresh), "unknown_running"},
      {"sessions fractional form", "4242", report("\"active_sessions\":1.0," + fresh), "unknown_running"},
      {"sessions negative", "4242", report("\"active_sessions\":-1," + fresh), "unknown_running"},
      {"sessions beyond 2^63-1", "4242", report("\"active_sessions\":9223372036854775808," + fresh),
       "unknown_running"},
      {"sessions 2^63-1", "4242", report("\"active_sessions\":9223372036854775807," + fresh), "busy"},
      {"sessions as text", "4242", report("\"active_sessions\":\"0\"," + fresh), "unknown_running"},
      {"two sessions", "4242", report("\"active_sessions\":2," + fresh), "busy"},
      {"busy_until as text", "4242", report("\"active_sessions\":0,\"busy_until\":\"later\"," + fresh),
       "unknown_running"},
      {"ts missing", "4242", report("\"active_sessions\":0"), "unknown_running"},
      {"ts as text", "4242", report("\"active_sessions\":0,\"ts\":\"now\""), "unknown_running"},
      {"report 60 s old", "4242", report("\"active_sessions\":0," + ts(-60)), "idle"},
      {"report 61 s old", "4242", report("\"active_sessions\":0," + ts(-61)), "unknown_running"},
      {"report 5 s ahead", "4242", report("\"active_sessions\":0," + ts(5)), "idle"},
      {"report 10 s ahead", "4242", report("\"active_sessions\":0," + ts(10)), "idle"},
      {"report 11 s ahead", "4242", report("\"active_sessions\":0," + ts(11)), "unknown_running"},
      {"busy for 30 s more", "4242", report("\"active_sessions\":0,\"busy_until\":" +
                                            testing::Json(kNow + 30).dump() + "," + fresh), "busy"},
      {"busy period over", "4242", report("\"active_sessions\":0,\"busy_until\":" +
                                          testing::Json(kNow - 1).dump() + "," + fresh), "idle"},
      {"busy period ends now", "4242", report("\"active_sessions\":0,\"busy_until\":" +
                                              testing::Json(kNow).dump() + "," + fresh), "idle"},
      {"busy_until null", "4242", report("\"active_sessions\":0,\"busy_until\":null," + fresh), "idle"},
      {"other keys ignored", "4242", report("\"mode\":[1,{}],\"active_sessions\":0," + fresh), "idle"},
  };
}

TEST(BotActivity, CondensesTheBotFilesIntoAVerdict) {
  for (const ActivityCase& c : activity_cases()) {
    // A new folder for each case keeps files of the previous one from standing in for those a case
    // leaves out.
    TempFolder root;
    if (c.service_pid) write_file(root.path() / "logs" / "service.pid", *c.service_pid);
    if (c.report) write_file(root.path() / "supervisor" / "bot_activity.json", *c.report);
    std::vector<std::uint32_t> asked;
    // The lookup records each id it is asked for and reports only 4242 as running. With 5151 in
    // service.pid the verdict is thus idle despite a fresh report of three sessions.
    const BotActivityProbe probe{[] { return kNow; },
                                 [&](std::uint32_t pid) {
                                   asked.push_back(pid);
                                   return pid == 4242;
                                 }};
    EXPECT_EQ(evaluate_bot_activity(testing::text_of(root.path()), probe), c.verdict) << c.name;
    EXPECT_EQ(!asked.empty(), c.asks_for_process) << c.name;
  }
}

TEST(BotActivity, UnreadableServicePidIsIdle) {
  TempFolder root;
  // A folder where the file should be cannot be read as text.
  std::filesystem::create_directories(root.path() / "logs" / "service.pid");
  // The lookup calls any process alive and there is no report, so an id that had been read would
  // lead to unknown_running. The idle verdict can only come from the failed read.
  EXPECT_EQ(evaluate_bot_activity(testing::text_of(root.path()), {[] { return kNow; }, [](std::uint32_t) { return true; }}), "idle");
}

}  // namespace
}  // namespace korvel
