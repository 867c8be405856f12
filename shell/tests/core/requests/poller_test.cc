// The poller against real files: claim by rename, result documents, the
// invalid name, failures that keep a request pending, and the thread.
#include "korvel/requests/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "requests/request_fixtures.h"

namespace korvel {
namespace {

using namespace korvel::testing;
namespace fs = std::filesystem;

// A user-data root with a poller configured on it: a clock that returns
// 100.5 for the start and 101.25 for the finish of each request, an idle bot,
// and failures collected instead of printed.
class Poller : public ::testing::Test {
 public:
  // The clock and error callbacks capture this, so the options must not be used after the fixture
  // object is gone. GoogleTest builds a new fixture for each test, so tick count, errors and
  // folders start fresh.
  Poller() {
    options.layout = DesktopLayout{.app_root = f.app(), .user_data_root = f.ud()};
    // The parity of ticks picks the value: call 0 gives 100.5, call 1 gives 101.25, call 2 gives
    // 100.5 again. Both numbers are exact in binary, so they print unchanged in the result
    // document.
    options.clock = [this] { return (ticks++ % 2 == 0) ? 100.5 : 101.25; };
    // environment() copies the bot's verdict into its callback, so changing f.bot after this line
    // would not reach the poller.
    options.request_environment = f.environment();
    options.report_error = [this](const std::string& description) { errors.push_back(description); };
  }

  // The fixture holds its paths as UTF-8 text; native() turns that into a platform path so that
  // non-ASCII folders work.
  fs::path supervisor() const { return RequestFixture::native(f.ud_path("supervisor")); }
  // write_file creates the missing parent folder, so the first drop also brings the supervisor
  // folder into being.
  void drop(std::string_view bytes) const { write_file(supervisor() / "switch_request.json", bytes); }
  // Lists the direct children only, so result files show up merely as the action_results entry.
  // The names are sorted because directory iteration has no guaranteed order, and the iterator
  // throws if the folder does not exist.
  std::vector<std::string> supervisor_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(supervisor())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A missing result file reads as an empty string, so a comparison fails with both texts shown
  // instead of throwing.
  std::string result(std::string_view id) const {
    return read_file(supervisor() / "action_results" / (std::string(id) + ".json"));
  }

  RequestFixture f;
  IpcPollerOptions options;
  int ticks = 0;
  std::vector<std::string> errors;
};

TEST_F(Poller, NothingPending) {
  EXPECT_EQ(poll_ipc_request_once(options), IpcCycleOutcome::no_request);
  // The fixture creates only the two roots, so this proves that an idle poll leaves no folder
  // behind.
  EXPECT_FALSE(fs::exists(supervisor()));
  EXPECT_TRUE(errors.empty());
}

TEST_F(Poller, HandlesARequestWithByteOrderMarkAndWritesTheWholeResult) {
  // Action and id match the request below. The lock expires 60 seconds after kNow, the time the
  // environment's fixed clock reports, so it does not depend on the real date.
  f.write_lock("restart_panel", "req-7");
  // The three leading bytes are the UTF-8 byte order mark. The root goes through Json::dump(),
  // which adds the quotes and escapes the backslashes a Windows path would contain.
  drop("\xEF\xBB\xBF{\"request_id\":\"req-7\",\"action\":\"restart_panel\",\"schema_version\":\"1.0.0\","
       "\"expected_runtime_root\":" + Json(f.ud()).dump() +
       ",\"expected_panel_pid\":4321,\"payload\":{\"reason\":\"用户请求\"}}");
  EXPECT_EQ(poll_ipc_request_once(options), IpcCycleOutcome::handled);
  EXPECT_TRUE(errors.empty());
  // Neither the request nor its processing file remains, while the lock file stays: the release is
  // only recorded as planned.
  EXPECT_EQ(supervisor_entries(), (std::vector<std::string>{"action_results", "operation_lock.json"}));
  // The request's own keys come first in their original order, followed by the keys the poller
  // adds. The raw string needs its json delimiter because texts such as "(dry-run)" contain a
  // parenthesis followed by a quote, which would end a plain raw string.
  const std::string expected = fill(R"json({"request_id":"req-7","action":"restart_panel","schema_version":"1.0.0",
      "expected_runtime_root":"{ud}","expected_panel_pid":4321,"payload":{"reason":"用户请求"},"status":"success",
      "steps":[{"step":"validate_request","success":true,"detail":"IPC message contract validation passed"},
               {"step":"check_operation_lock","success":true,"detail":"Operation lock check passed"},
               {"step":"check_bot_activity","success":true,"detail":"Bot activity status is idle"},
               {"step":"stop_panel_planned","success":true,"detail":"Stopping panel pid 4321"},
               {"step":"stop_panel_executed","success":true,"detail":"Stopped panel pid 4321 (dry-run)"},
               {"step":"start_panel_planned","success":true,"detail":"Starting panel (dry-run)"},
               {"step":"start_panel_executed","success":true,"detail":"Started panel version with pid 99999 (dry-run)"},
               {"step":"planned_release","success":true,"detail":"Planned to release operation lock after execution"},
               {"step":"write_result","success":true,"detail":"Wrote result to req-7.json"}],
      "error":null,"started_at":100.5,"finished_at":101.25})json",
                                    {{"ud", f.ud()}});
  // Compact, in key order, non-ASCII as raw UTF-8.
  EXPECT_EQ(result("req-7"), Json::parse(expected).dump());
}

TEST_F(Poller, RequestWithoutIdIsHandledAsUnknown) {
  drop(R"({"action":"get_status"})");
  EXPECT_EQ(poll_ipc_request_once(options), IpcCycleOutcome::handled);
  // The keys missing from the request, schema_version and request_id, follow action in the result.
  // Validation still reports the version as missing, and no lock or bot step follows the failed
  // one.
  EXPECT_EQ(result("unknown"),
            Json::parse(R"({"action":"get_status","schema_version":"1.0.0","request_id":"unknown","status":"failed",
      "steps":[{"step":"validate_request","success":false,"detail":"Missing or empty schema_version"},
               {"step":"write_result","success":true,"detail":"Wrote result to unknown.json"}],
      "error":"Missing or empty schema_version","started_at":100.5,"finished_at":101.25})")
                .dump());
}

TEST_F(Poller, UnparsableRequestsAreSetAsideUnderTheInvalidName) {
  // parse_error selects which message the case must report. In the backslash case the raw string
  // holds two backslashes, which JSON decodes to the single one in the id.
  const struct {
    const char* name;
    std::string request;
    bool parse_error;
  } cases[] = {
      {"truncated JSON", R"({"request_id":"r1","action":)", true},
      {"id with a slash", R"({"request_id":"a/b","action":"get_status"})", false},
      {"id with a backslash", R"({"request_id":"a\\b","action":"get_status"})", false},
      {"id with a colon", R"({"request_id":"C:x","action":"get_status"})", false},
      {"id that is ..", R"({"request_id":"..","action":"get_status"})", false},
  };
  for (const auto& c : cases) {
    // The set-aside name carries the clock value in milliseconds: 100.5 s gives 100500. Restarting
    // at an even tick keeps that name the same for each case, however often the previous one read
    // the clock.
    ticks = 0;
    errors.clear();
    // Removes the file the previous case set aside, which would otherwise appear in the listing
    // below.
    fs::remove_all(supervisor());
    drop(c.request);
    EXPECT_EQ(poll_ipc_request_once(options), IpcCycleOutcome::set_aside) << c.name;
    EXPECT_EQ(supervisor_entries(), (std::vector<std::string>{"switch_request.processing.invalid.100500.json"}))
        << c.name;
    EXPECT_EQ(read_file(supervisor() / "switch_request.processing.invalid.100500.json"), c.request) << c.name;
    // This must be an ASSERT, since errors[0] is read next and would be out of range on an empty
    // list.
    ASSERT_EQ(errors.size(), 1u) << c.name;
    if (c.parse_error) {
      EXPECT_NE(errors[0].find("parse error"), std::string::npos) << errors[0];
    } else {
      EXPECT_NE(errors[0].find("cannot name a result file"), std::string::npos) << errors[0];
    }
  }
}

TEST_F(Poller, UnreadableRequestStaysPending) {
  // The byte 0xFF never occurs in valid UTF-8. The second case puts a folder under the request's
  // name, so there is something to find but no file to read.
  const struct {
    const char* name;
    std::function<void(const Poller&)> make;
  } cases[] = {
      {"not UTF-8", [](const Poller& p) { p.drop("{\"request_id\":\"r\xFF\"}"); }},
      {"a folder", [](const Poller& p) { fs::create_directories(p.supervisor() / "switch_request.json"); }},
  };
  for (const auto& c : cases) {
    errors.clear();
    fs::remove_all(supervisor());
    c.make(*this);
    EXPECT_EQ(poll_ipc_request_once(options), IpcCycleOutcome::read_failed) << c.name;
    // The second poll shows that the first left the request under its original name, where it is
    // found again; each attempt reports its own error, hence the two expected below.
    EXPECT_EQ(poll_ipc_request_once(options), IpcCycleOutcome::read_failed) << c.name << ", retried";
    EXPECT_EQ(supervisor_entries(), (std::vector<std::string>{"switch_request.json"})) << c.name;
    EXPECT_EQ(errors.size(), 2u) << c.name;
  }
}

TEST_F(Poller, FailedResultWriteKeepsTheProcessingFileAndTheNextRequestIsPickedUp) {
  // A plain file occupying the folder's name makes it impossible to store a result beneath it.
  write_file(supervisor() / "action_results", "a file where the folder should be");
  drop(R"({"request_id":"r1","action":"get_status"})");
  EXPECT_EQ(poll_ipc_request_once(options), IpcCycleOutcome::result_failed);
  ASSERT_EQ(errors.size(), 1u);
  drop(R"({"request_id":"r2","action":"get_status"})");
  EXPECT_EQ(poll_ipc_request_once(options), IpcCycleOutcome::result_failed);
  // The id is part of the processing name, so the r2 claim does not collide with the r1 file that
  // was kept.
  EXPECT_EQ(supervisor_entries(), (std::vector<std::string>{"action_results", "switch_request.processing.r1.json",
                                                            "switch_request.processing.r2.json"}));
}

TEST_F(Poller, SameIdReplacesTheEarlierResult) {
  drop(R"({"request_id":"r1","action":"first"})");
  EXPECT_EQ(poll_ipc_request_once(options), IpcCycleOutcome::handled);
  drop(R"({"request_id":"r1","action":"second"})");
  EXPECT_EQ(poll_ipc_request_once(options), IpcCycleOutcome::handled);
  // The result carries the request's action along, which tells the two runs apart although they
  // share the id r1.
  EXPECT_EQ(Json::parse(result("r1"))["action"], "second");
  EXPECT_EQ(supervisor_entries(), (std::vector<std::string>{"action_results"}));
}

TEST_F(Poller, StaleProcessingFileOfTheSameIdIsReplaced) {
  // Occupies the exact name the claim of r1 renames to, so the rename has to cope with an existing
  // target.
  write_file(supervisor() / "switch_request.processing.r1.json", "left over");
  drop(R"({"request_id":"r1","action":"get_status"})");
  EXPECT_EQ(poll_ipc_request_once(options), IpcCycleOutcome::handled);
  EXPECT_EQ(supervisor_entries(), (std::vector<std::string>{"action_results"}));
}

// Polls the file system until `path` exists or the time is up.
bool wait_for(const fs::path& path, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit correct even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look catches a file that appeared during the final sleep, after which the loop
  // condition may already be false.
  return fs::exists(path);
}

TEST_F(Poller, RealThreadAnswersRequestsTwoSecondsApart) {
  // The shell's own configuration: real clock, real bot files, 2 s period.
  ASSERT_TRUE(run_ipc_poller(DesktopLayout{.app_root = f.app(), .user_data_root = f.ud()}).has_value());
  const fs::path results = supervisor() / "action_results";
  drop(R"({"request_id":"t1","action":"get_status"})");
  // The limit of 3 s exceeds the 2 s period, so a request that just missed a poll is still
  // answered in time.
  ASSERT_TRUE(wait_for(results / "t1.json", std::chrono::milliseconds(3000)));
  const auto first = std::chrono::steady_clock::now();
  drop(R"({"request_id":"t2","action":"get_status"})");
  ASSERT_TRUE(wait_for(results / "t2.json", std::chrono::milliseconds(3000)));
  const auto gap = std::chrono::steady_clock::now() - first;
  // The first instant is taken only after wait_for notices t1.json, which can lag by a 10 ms sleep
  // or more. The measured gap is then a little short of 2 s, and the 100 ms of slack absorbs that.
  EXPECT_GE(gap, std::chrono::milliseconds(1900));
  const Json t2 = Json::parse(read_file(results / "t2.json"));
  // With the real clock the exact times are unknown, so only their order can be checked.
  EXPECT_LE(t2["started_at"].get<double>(), t2["finished_at"].get<double>());
  EXPECT_EQ(t2["steps"].back().dump(), step("write_result", true, "Wrote result to t2.json").dump());
}

TEST(IpcPoller, ErrorLineFormat) {
  EXPECT_EQ(format_ipc_error_line("bad request"), "Error handling IPC request: bad request\n");
}

}  // namespace
}  // namespace korvel
