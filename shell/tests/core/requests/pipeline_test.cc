// The request pipeline: envelope, action table, operation lock, path-like
// payload fields and bot activity, in that order.
#include "korvel/requests/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "requests/request_fixtures.h"

namespace korvel {
namespace {

using namespace korvel::testing;

// The failed step stands alone, without the passed contract step that later failures begin with.
Json envelope_failure(std::string_view message) { return failed({step("validate_request", false, message)}); }

// Each case but the first changes a single key of a valid request, so the message can be traced to
// that key. The first case is not an object and lacks every field, which shows that schema_version
// is looked at first. The id "unknown" is refused like a missing one because it is the value that
// stands in for a missing id.
TEST(RequestContract, EnvelopeChecksInOrder) {
  // One fixture serves all cases, since get_status needs no lock and the runs do not depend on
  // files left by others.
  RequestFixture f;
  const Json valid = f.request("get_status");
  // Works on a copy, so changes do not add up from case to case. It also serves to set values of
  // the wrong type.
  auto with = [&](const char* key, Json value) {
    Json request = valid;
    request[key] = std::move(value);
    return request;
  };
  auto without = [&](const char* key) {
    Json request = valid;
    request.erase(key);
    return request;
  };
  // Four spellings of an allowed root pass: the user-data root through dot segments, its
  // runtime/versions folder, the app root, and the unchanged root behind the other successes. The
  // runtime folder between them is refused, so lying inside an allowed root is not enough. Any
  // non-empty schema_version will do, even "0".
  const struct {
    const char* name;
    Json request;
    Json expected;
  } cases[] = {
      {"not an object", Json::parse("[1]"), envelope_failure("Missing or empty schema_version")},
      {"no schema_version", without("schema_version"), envelope_failure("Missing or empty schema_version")},
      {"empty schema_version", with("schema_version", ""), envelope_failure("Missing or empty schema_version")},
      {"numeric schema_version", with("schema_version", 1), envelope_failure("Missing or empty schema_version")},
      {"no request_id", without("request_id"), envelope_failure("Missing or empty request_id")},
      {"request_id unknown", with("request_id", "unknown"), envelope_failure("Missing or empty request_id")},
      {"empty request_id", with("request_id", ""), envelope_failure("Missing or empty request_id")},
      {"no action", without("action"), envelope_failure("Missing or empty action")},
      {"no expected_runtime_root", without("expected_runtime_root"),
       envelope_failure("Missing or empty expected_runtime_root")},
      {"no expected_panel_pid", without("expected_panel_pid"), envelope_failure("Missing or empty expected_panel_pid")},
      {"fractional pid", with("expected_panel_pid", 1.5), envelope_failure("Missing or empty expected_panel_pid")},
      {"pid as text", with("expected_panel_pid", "123"), envelope_failure("Missing or empty expected_panel_pid")},
      {"null pid", with("expected_panel_pid", nullptr), envelope_failure("Missing or empty expected_panel_pid")},
      {"relative root", with("expected_runtime_root", "relative/ud"),
       envelope_failure("expected_runtime_root must be an absolute path")},
      {"folder inside the app root", with("expected_runtime_root", f.app_path("runtime")),
       envelope_failure("expected_runtime_root '" + f.app_path("runtime") + "' is not an allowed root directory")},
      {"runtime folder alone", with("expected_runtime_root", f.ud_path("runtime")),
       envelope_failure("expected_runtime_root '" + f.ud_path("runtime") + "' is not an allowed root directory")},
      {"unknown action", with("action", "Get_Status"),
       failed({step("validate_action", false, "unknown action 'Get_Status'")})},
      {"shutdown_panel", with("action", "shutdown_panel"),
       failed({step("validate_action", false, "unsupported_dry_run (failed_not_implemented)")})},
      {"one-character schema_version", with("schema_version", "0"),
       succeeded({contract_passed(), bot_status("idle"), step("get_status_executed", true, "Retrieved status (dry-run)")})},
      {"negative pid", with("expected_panel_pid", -5),
       succeeded({contract_passed(), bot_status("idle"), step("get_status_executed", true, "Retrieved status (dry-run)")})},
      {"app root", with("expected_runtime_root", f.app()),
       succeeded({contract_passed(), bot_status("idle"), step("get_status_executed", true, "Retrieved status (dry-run)")})},
      {"versions root", with("expected_runtime_root", f.ud_path("runtime/versions")),
       succeeded({contract_passed(), bot_status("idle"), step("get_status_executed", true, "Retrieved status (dry-run)")})},
      {"dot segments normalising to the user-data root", with("expected_runtime_root", f.ud_path("runtime/./../.")),
       succeeded({contract_passed(), bot_status("idle"), step("get_status_executed", true, "Retrieved status (dry-run)")})},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run(c.request).dump(), c.expected.dump()) << c.name;
}

// The refusal comes from the action table, before the lock is read. Even a matching lock therefore
// cannot change the outcome, and no contract step is recorded.
TEST(RequestContract, ShutdownPanelIsRefusedEvenWithLockAndIdleBot) {
  RequestFixture f;
  f.write_lock("shutdown_panel", "r1");
  EXPECT_EQ(f.run(f.request("shutdown_panel")).dump(),
            failed({step("validate_action", false, "unsupported_dry_run (failed_not_implemented)")}).dump());
}

// The contract has passed by then, but the bot has not been asked, so the lock failure is the
// second and last step.
Json lock_failure(std::string_view message) {
  return failed({contract_passed(), step("check_operation_lock", false, message)});
}

// Each faulty lock has one fault, so each reason can be traced to it. A lock that is absent,
// unreadable as JSON or not active counts as not found; an expiry that is missing or not a number
// counts as expired. Expiry is inclusive: at exactly now the lock still holds, a quarter of a
// second later it does not.
TEST(RequestContract, OperationLock) {
  const Json restart_steps = succeeded(
      {contract_passed(), lock_passed(), bot_status("idle"), step("stop_panel_planned", true, "Stopping panel pid 4321"),
       step("stop_panel_executed", true, "Stopped panel pid 4321 (dry-run)"),
       step("start_panel_planned", true, "Starting panel (dry-run)"),
       step("start_panel_executed", true, "Started panel version with pid 99999 (dry-run)"), planned_release()});
  // The expiry cases are computed from the fixture's fixed time. Those using 1e12 lie so far ahead
  // that only the other fields decide.
  const double now = RequestFixture::kNow;
  const struct {
    const char* name;
    // Raw text instead of a document, so that broken JSON and a leading byte-order mark can be
    // written too.
    std::optional<std::string> lock;  // file content; nothing = no file
    Json expected;
  } cases[] = {
      {"no lock file", std::nullopt, lock_failure("failed lock_not_found")},
      {"lock not JSON", "{\"status\":\"active\"", lock_failure("failed lock_not_found")},
      {"lock not an object", "[\"active\"]", lock_failure("failed lock_not_found")},
      {"lock with byte-order mark",
       "\xEF\xBB\xBF{\"status\":\"active\",\"action\":\"restart_panel\",\"request_id\":\"r1\",\"expires_at\":" +
           Json(now + 60).dump() + "}",
       lock_failure("failed lock_not_found")},
      {"status released", R"({"status":"released","action":"restart_panel","request_id":"r1","expires_at":1e12})",
       lock_failure("failed lock_not_found")},
      {"status missing", R"({"action":"restart_panel","request_id":"r1","expires_at":1e12})",
       lock_failure("failed lock_not_found")},
      {"expired", R"({"status":"active","action":"restart_panel","request_id":"r1","expires_at":)" +
                      Json(now - 0.25).dump() + "}",
       lock_failure("failed lock_expired")},
      {"expiry missing", R"({"status":"active","action":"restart_panel","request_id":"r1"})",
       lock_failure("failed lock_expired")},
      {"expiry as text", R"({"status":"active","action":"restart_panel","request_id":"r1","expires_at":"2099"})",
       lock_failure("failed lock_expired")},
      {"expires exactly now", R"({"status":"active","action":"restart_panel","request_id":"r1","expires_at":)" +
                                  Json(now).dump() + "}",
       restart_steps},
      {"integer expiry", R"({"status":"active","action":"restart_panel","request_id":"r1","expires_at":4102444800})",
       restart_steps},
      {"taken for another action", R"({"status":"active","action":"apply_update","request_id":"r1","expires_at":1e12})",
       lock_failure("failed lock_action_mismatch")},
      {"action missing", R"({"status":"active","request_id":"r1","expires_at":1e12})",
       lock_failure("failed lock_action_mismatch")},
      {"taken for another request", R"({"status":"active","action":"restart_panel","request_id":"r2","expires_at":1e12})",
       lock_failure("failed lock_request_mismatch")},
      {"request id not text", R"({"status":"active","action":"restart_panel","request_id":1,"expires_at":1e12})",
       lock_failure("failed lock_request_mismatch")},
      {"extra keys ignored",
       R"({"owner":"panel","status":"active","action":"restart_panel","request_id":"r1","expires_at":1e12})",
       restart_steps},
  };
  // Each case gets a new fixture, because a lock file left by one case would hide the absence that
  // "no lock file" tests.
  for (const auto& c : cases) {
    RequestFixture f;
    if (c.lock) f.write_lock_text(*c.lock);
    EXPECT_EQ(f.run(f.request("restart_panel")).dump(), c.expected.dump()) << c.name;
  }
}

TEST(RequestContract, LockIsReadFromTheNormalisedUserDataRoot) {
  RequestFixture f;
  f.write_lock("restart_panel", "r1");
  // A user-data root written with a "." segment still finds its lock.
  Json request = f.request("restart_panel");
  // Names the same folder as f.ud() in a different spelling, while the lock was written through
  // the plain one.
  const std::string dotted = join_path(f.ud(), ".");
  // The context is built by hand here so that the dotted spelling can be passed as the user-data
  // root itself, not as a field of the request.
  const RequestContext context = build_request_context(request, f.app(), dotted);
  const Json result = outcome_json(execute_request_logic(context, request, f.environment()));
  // Success is enough as proof: restart_panel needs the lock, so a lock not found would have given
  // a failed status. The whole document is printed on failure to show which step ended the run.
  EXPECT_EQ(result["status"], "success") << result.dump();
}

// Built for get_status and so without a lock step; the message stands under
// validate_target_version even though no version is involved.
Json payload_failure(std::string_view message) {
  return failed({contract_passed(), step("validate_target_version", false, message)});
}

// A field is checked because of its name, whatever the action: get_status ignores its payload but
// is still refused when a path-like field is bad. Such a field must be a string and must resolve
// to a place inside the allowed roots. An empty string passes. Checking ends at the first bad
// field in document order, so b_file is reported before a_file.
TEST(RequestContract, PathLikePayloadFields) {
  RequestFixture f;
  const Json get_status_done =
      succeeded({contract_passed(), bot_status("idle"), step("get_status_executed", true, "Retrieved status (dry-run)")});
  // A sibling of the user-data root. This test does not create it, and the expected message
  // concerns its location, not whether it exists.
  const std::string outside = text_of(std::filesystem::path(f.ud()).parent_path() / "elsewhere");
  // Uses the separator of the platform because the message repeats the value exactly as it was
  // given.
  const std::string escape = std::string("..") + path_separator() + ".." + path_separator() + "etc";
  const struct {
    const char* name;
    Json payload;
    Json expected;
  } cases[] = {
      {"number in a _dir field", Json{{"log_dir", 5}},
       payload_failure("Payload 中的路径相关字段 log_dir 必须是代表路径的字符串")},
      {"null in archive", Json{{"archive", nullptr}},
       payload_failure("Payload 中的路径相关字段 archive 必须是代表路径的字符串")},
      {"not path-like: path, Archive, a_path_x", Json{{"path", 5}, {"Archive", 5}, {"a_path_x", 5}}, get_status_done},
      {"relative escape", Json{{"backup_path", escape}},
       payload_failure("检测到非法的路径穿越操作: payload['backup_path']=" + escape + " 超出运行目录范围")},
      {"absolute path outside", Json{{"staging", outside}},
       payload_failure("检测到非法的路径穿越操作: payload['staging']=" + outside + " 超出运行目录范围")},
      {"first offending field in payload order", Json::parse(R"({"b_file":1,"a_file":2})"),
       payload_failure("Payload 中的路径相关字段 b_file 必须是代表路径的字符串")},
      {"inside the roots", Json{{"update_file", "staging"}, {"x_path", f.ud_path("backups/b1")}, {"y_dir", ""}},
       get_status_done},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run(f.request("get_status", c.payload)).dump(), c.expected.dump()) << c.name;
}

TEST(RequestContract, PayloadThatIsNotAnObjectIsNoPayload) {
  RequestFixture f;
  Json request = f.request("get_status");
  // The array holds an object whose log_dir would be refused as a number if anything looked
  // inside. Success shows that a payload of another type is treated as absent.
  request["payload"] = Json::array({Json{{"log_dir", 5}}});
  EXPECT_EQ(f.run(request)["status"], "success");
}

// Deferral is an outcome of its own, neither success nor failure, and the bot status is its last
// step. switch_version is sent without a payload and is still deferred instead of failing for a
// missing version name, so the bot is asked before the action checks its own fields.
TEST(RequestContract, BusyOrUnknownBotDefersEveryAcceptedAction) {
  for (const std::string verdict : {"busy", "unknown_running"}) {
    for (const std::string action : {"get_status", "restart_panel", "switch_version", "apply_update", "restore_backup"}) {
      RequestFixture f;
      f.bot = verdict;
      // A lock is written for get_status as well, where it has no effect; the step list below
      // leaves out the lock check for that action.
      f.write_lock(action, "r1");
      std::vector<Json> steps{contract_passed()};
      if (action != "get_status") steps.push_back(lock_passed());
      steps.push_back(bot_status(verdict));
      // The verdict appears twice, in the bot status step and in the reason for the deferral.
      EXPECT_EQ(f.run(f.request(action)).dump(), outcome("deferred", "bot_is_active (" + verdict + ")", steps).dump())
          << verdict << " " << action;
    }
  }
}

// Only the two verdicts in the test above hold a request back. A status the pipeline does not know
// is recorded in the steps and lets the run continue.
TEST(RequestContract, AnyOtherBotStatusLetsTheRequestThrough) {
  RequestFixture f;
  f.bot = "starting";
  EXPECT_EQ(f.run(f.request("get_status")).dump(),
            succeeded({contract_passed(), bot_status("starting"),
                       step("get_status_executed", true, "Retrieved status (dry-run)")})
                .dump());
}

TEST(RequestContract, SystemEnvironmentReadsTheRealBotFiles) {
  RequestFixture f;
  Json request = f.request("get_status");
  // The environment argument is left out in the call below, so the default one is used, with the
  // real clock and the real evaluation of the bot files instead of the fixture's fixed answers.
  const RequestContext context = build_request_context(request, f.app(), f.ud());
  // No service.pid: the bot is idle and the request goes through.
  EXPECT_EQ(outcome_json(execute_request_logic(context, request)).dump(),
            succeeded({contract_passed(), bot_status("idle"),
                       step("get_status_executed", true, "Retrieved status (dry-run)")})
                .dump());
}

// The Windows rules, applied to Windows-shaped roots on any machine. Only
// lexical checks are reached: get_status needs no file.
class WindowsRules : public ::testing::Test {
 protected:
  // Starts from a valid request and replaces only the keys given, so each test states just what
  // differs. The payload is separate because most envelope tests have none, and an absent payload
  // is not the same as an empty one.
  Json run(const Json& envelope_changes, std::optional<Json> payload = std::nullopt) const {
    Json request = Json::parse(R"({"schema_version":"1.0.0","request_id":"r1","action":"get_status",
        "expected_runtime_root":"C:\\Users\\u\\AppData\\Roaming\\KorvelTendly","expected_panel_pid":1})");
    for (const auto& [key, value] : envelope_changes.items()) request[key] = value;
    if (payload) request["payload"] = *payload;
    // These roots need not exist on the machine running the test. They are compared as text under
    // the rules chosen in the environment below.
    const RequestContext context =
        build_request_context(request, "C:\\Program Files\\Tarnbo", "C:\\Users\\u\\AppData\\Roaming\\KorvelTendly");
    // Selecting the Windows style explicitly keeps the result independent of the host. The bot
    // answer ignores the folder it is given, so nothing is read from the made-up roots, and the
    // fixed time plays no part because no lock expiry is checked.
    const RequestEnvironment environment{PathStyle::Windows, [] { return 1.0; },
                                         [](std::string_view) { return std::string("idle"); }};
    return outcome_json(execute_request_logic(context, request, environment));
  }
  // A single expected document is enough for the accepted cases, because get_status reports
  // neither the root nor the payload.
  const Json done =
      succeeded({contract_passed(), bot_status("idle"), step("get_status_executed", true, "Retrieved status (dry-run)")});
};

TEST_F(WindowsRules, ExpectedRootMustBeAbsoluteAndAnAllowedRoot) {
  const struct {
    const char* root;
    Json expected;
  } cases[] = {
      {"C:relative", envelope_failure("expected_runtime_root must be an absolute path")},
      {"\\data", envelope_failure("expected_runtime_root must be an absolute path")},
      {"relative\\x", envelope_failure("expected_runtime_root must be an absolute path")},
      {"c:\\Users\\u\\AppData\\Roaming\\KorvelTendly", done},
      {"C:/Users/u/AppData//Roaming/KorvelTendly/", done},
      {"C:\\Users\\u\\AppData\\Roaming\\KorvelTendly\\runtime\\..\\.", done},
      {"C:\\Users\\u\\AppData\\Roaming\\KorvelTendly\\runtime\\versions", done},
      {"C:\\Program Files\\Tarnbo", done},
      {"C:\\users\\u\\AppData\\Roaming\\KorvelTendly",
       envelope_failure("expected_runtime_root 'C:\\users\\u\\AppData\\Roaming\\KorvelTendly' is not an allowed "
                        "root directory")},
      {"C:\\Program Files\\Tarnbo\\runtime",
       envelope_failure("expected_runtime_root 'C:\\Program Files\\Tarnbo\\runtime' is not an allowed root directory")},
      {"C:\\Users\\u\\AppData\\Roaming\\KorvelTendly\\runtime",
       envelope_failure("expected_runtime_root 'C:\\Users\\u\\AppData\\Roaming\\KorvelTendly\\runtime' is not an "
                        "allowed root directory")},
      {"\\\\?\\C:\\Program Files\\Tarnbo",
       envelope_failure("expected_runtime_root '\\\\?\\C:\\Program Files\\Tarnbo' is not an allowed root directory")},
  };
  // The refusal repeats the root as it was sent, not a normalised form, so the path in the request
  // can be found in the message.
  for (const auto& c : cases) {
    EXPECT_EQ(run(Json{{"expected_runtime_root", c.root}}).dump(), c.expected.dump()) << c.root;
  }
}

TEST_F(WindowsRules, PayloadPathsStayInsideTheRoots) {
  const struct {
    const char* name;
    Json payload;
    Json expected;
  } cases[] = {
      {"two parent steps to Windows", Json{{"backup_path", "..\\..\\Windows"}},
       payload_failure("检测到非法的路径穿越操作: payload['backup_path']=..\\..\\Windows 超出运行目录范围")},
      {"root without drive keeps the base drive", Json{{"update_file", "\\Windows\\x"}},
       payload_failure("检测到非法的路径穿越操作: payload['update_file']=\\Windows\\x 超出运行目录范围")},
      {"other drive", Json{{"staging", "D:\\Users\\u\\AppData\\Roaming\\KorvelTendly"}},
       payload_failure("检测到非法的路径穿越操作: payload['staging']=D:\\Users\\u\\AppData\\Roaming\\KorvelTendly "
                       "超出运行目录范围")},
      {"sibling with a longer name", Json{{"archive", "C:\\Users\\u\\AppData\\Roaming\\KorvelTendly2\\a.zip"}},
       payload_failure("检测到非法的路径穿越操作: payload['archive']=C:\\Users\\u\\AppData\\Roaming\\KorvelTendly2\\a.zip "
                       "超出运行目录范围")},
      {"relative inside, forward slashes", Json{{"version_dir", "runtime/versions/next"}}, done},
      {"lower-case drive letter inside", Json{{"x_file", "c:\\Users\\u\\AppData\\Roaming\\KorvelTendly\\a"}}, done},
      {"dot-dot that comes back inside", Json{{"x_file", "runtime\\..\\staging\\pkg.zip"}}, done},
  };
  // The empty object leaves the envelope as it is, so only the payload can cause a failure.
  for (const auto& c : cases) EXPECT_EQ(run(Json::object(), c.payload).dump(), c.expected.dump()) << c.name;
}

// Both lookups are exact and case-sensitive. These functions answer for any string, including the
// empty one and names that are not actions.
TEST(RequestContract, ActionTable) {
  for (const char* action : {"restart_panel", "restore_backup", "switch_version", "apply_update"}) {
    EXPECT_TRUE(action_requires_operation_lock(action)) << action;
  }
  // shutdown_panel needs no lock because it is refused before one would be looked up.
  // "Restart_Panel" differs only in case and counts as an unknown action.
  for (const char* action : {"get_status", "shutdown_panel", "Restart_Panel", ""}) {
    EXPECT_FALSE(action_requires_operation_lock(action)) << action;
  }
  // A key counts as a path when it ends in _path, _dir or _file, or is exactly archive or staging.
  // The ending alone is enough, as "_path" shows.
  for (const char* key : {"backup_path", "log_dir", "update_file", "archive", "staging", "_path"}) {
    EXPECT_TRUE(is_path_like_payload_key(key)) << key;
  }
  // "path" and "dir" lack the underscore, "file_x" has the word at the wrong end, and "staging2"
  // is not an exact match. Values under such keys are not checked by the pipeline, so an action
  // that reads a path from one would have to check it itself.
  for (const char* key : {"path", "Archive", "Staging", "backup_PATH", "dir", "file_x", "staging2"}) {
    EXPECT_FALSE(is_path_like_payload_key(key)) << key;
  }
}

}  // namespace
}  // namespace korvel
