// The panel control actions and the version switch, end to end through the
// pipeline, compared as whole outcome documents.
#include <gtest/gtest.h>

#include <string>

#include "requests/request_fixtures.h"

namespace korvel {
namespace {

using namespace korvel::testing;

// No lock is written, and the expected steps have no lock check between the contract and the bot
// status. The payload asks for dry_run false, yet the step still reports a dry run.
TEST(PanelControl, GetStatusNeedsNoLockAndIgnoresThePayload) {
  RequestFixture f;
  EXPECT_EQ(f.run(f.request("get_status", Json{{"dry_run", false}, {"anything", 1}})).dump(),
            succeeded({contract_passed(), bot_status("idle"),
                       step("get_status_executed", true, "Retrieved status (dry-run)")})
                .dump());
}

// The pid is only echoed into the step texts. Zero and negative values are accepted too, because
// the envelope asks for an integer and sets no range.
TEST(PanelControl, RestartPanelReportsThePidItWasGiven) {
  for (const std::int64_t pid : {4321LL, -1LL, 0LL}) {
    RequestFixture f;
    // The lock must name the same action and request id as the request; otherwise the run would
    // end at the lock check and never reach the panel steps.
    f.write_lock("restart_panel", "r1");
    Json request = f.request("restart_panel");
    request["expected_panel_pid"] = pid;
    const std::string text = std::to_string(pid);
    EXPECT_EQ(f.run(request).dump(),
              succeeded({contract_passed(), lock_passed(), bot_status("idle"),
                         step("stop_panel_planned", true, "Stopping panel pid " + text),
                         step("stop_panel_executed", true, "Stopped panel pid " + text + " (dry-run)"),
                         step("start_panel_planned", true, "Starting panel (dry-run)"),
                         step("start_panel_executed", true, "Started panel version with pid 99999 (dry-run)"),
                         planned_release()})
                  .dump())
        << pid;
  }
}

// Shares the target folders and the two possible outcomes between the version tests. Both outcomes
// begin with the same three passed steps and part at the check of the target version.
class VersionSwitch : public ::testing::Test {
 protected:
  // Prepares one valid target and two faulty ones: "next" has the entry script, "empty" is a
  // folder without it, and "plain_file" exists but is not a folder. The lock written first lets
  // every switch_version request with id r1 get as far as the target check.
  VersionSwitch() {
    f.write_lock("switch_version", "r1");
    f.write("runtime/versions/next/panel_app.py", "print('panel')\n");
    std::filesystem::create_directories(RequestFixture::native(f.ud_path("runtime/versions/empty")));
    f.write("runtime/versions/plain_file", "not a folder");
  }

  // The order of steps is part of the expectation: the target is checked before the panel is
  // stopped, and the version is activated before the new panel starts. The release of the lock
  // comes last.
  Json success(const std::string& name, const std::string& entry_script) const {
    return succeeded({contract_passed(), lock_passed(), bot_status("idle"),
                      step("validate_target_version", true, "Target version checks passed"),
                      step("stop_panel_planned", true, "Stopping panel pid 4321"),
                      step("stop_panel_executed", true, "Stopped panel pid 4321 (dry-run)"),
                      step("activate_version", true,
                           "Successfully activated version " + name + " in current.json (dry-run)"),
                      step("start_panel_planned", true,
                           "Starting panel with command: [python, " + entry_script + "] (dry-run)"),
                      step("start_panel_executed", true, "Started new panel version with pid 99999 (dry-run)"),
                      planned_release()});
  }
  // The failed check is the last step, so a bad target neither stops the panel nor plans a release
  // of the lock.
  Json failure(std::string_view message) const {
    return failed({contract_passed(), lock_passed(), bot_status("idle"),
                   step("validate_target_version", false, message)});
  }

  // The test framework builds a new fixture object for each test, so each starts with its own
  // folders. Within a table all cases share this one, which works because the runs are dry and
  // leave the lock in place.
  RequestFixture f;
};

TEST_F(VersionSwitch, ChecksTheTargetAndPlansTheSwitch) {
  const std::string next = f.ud_path("runtime/versions/next");
  // Names the same folder as next but with a "." segment. The start command must show the segment
  // unchanged, which proves that the absolute path is not normalised before it is used.
  const std::string as_written = f.ud() + "/runtime/./versions/next";  // absolute, kept as written
  const struct {
    const char* name;
    std::optional<Json> payload;
    Json expected;
  } cases[] = {
      {"no payload", std::nullopt, failure("Missing version_name or version_dir in payload")},
      {"no version_dir", Json{{"version_name", "2.0.1"}}, failure("Missing version_name or version_dir in payload")},
      {"numeric version_name", Json{{"version_name", 2}, {"version_dir", next}},
       failure("Missing version_name or version_dir in payload")},
      {"empty version_dir", Json{{"version_name", "2.0.1"}, {"version_dir", ""}},
       failure("Missing version_name or version_dir in payload")},
      {"relative folder of the expected root", Json{{"version_name", "2.0.1"}, {"version_dir", "runtime/versions/next"}},
       success("2.0.1", join_path(next, "panel_app.py"))},
      {"absolute folder", Json{{"version_name", "2.0.1"}, {"version_dir", next}},
       success("2.0.1", join_path(next, "panel_app.py"))},
      {"absolute folder used exactly as written", Json{{"version_name", "v"}, {"version_dir", as_written}},
       success("v", join_path(as_written, "panel_app.py"))},
      {"missing folder", Json{{"version_name", "2.0.1"}, {"version_dir", "runtime/versions/gone"}},
       failure("Target directory does not exist: " + f.ud_path("runtime/versions/gone"))},
      {"folder without entry script", Json{{"version_name", "2.0.1"}, {"version_dir", "runtime/versions/empty"}},
       failure("Target directory lacks panel_app.py: " + f.ud_path("runtime/versions/empty"))},
      {"a file, not a folder", Json{{"version_name", "2.0.1"}, {"version_dir", "runtime/versions/plain_file"}},
       failure("Target directory lacks panel_app.py: " + f.ud_path("runtime/versions/plain_file"))},
  };
  // Name and folder must both be non-empty strings, and one message covers both. A path that does
  // not exist and one without the script have different messages; the plain file gets the second,
  // since the path itself exists.
  for (const auto& c : cases) EXPECT_EQ(f.run(f.request("switch_version", c.payload)).dump(), c.expected.dump()) << c.name;
}

// With the expected root set to runtime/versions, the folder "next" resolves to
// runtime/versions/next. Resolved against the user-data root it would point to a folder that is
// not there, and the switch would fail.
TEST_F(VersionSwitch, RelativeFolderBelongsToTheExpectedRoot) {
  Json request = f.request("switch_version", Json{{"version_name", "next"}, {"version_dir", "next"}});
  request["expected_runtime_root"] = f.ud_path("runtime/versions");
  EXPECT_EQ(f.run(request).dump(),
            success("next", join_path(f.ud_path("runtime/versions/next"), "panel_app.py")).dump());
}

// The general check of path-like payload fields runs before the bot is asked, so the expected
// steps contain no bot status. It shares the step name validate_target_version with the action's
// own check, and only the message and the position tell them apart.
TEST_F(VersionSwitch, FolderOutsideTheRootsFailsInThePipeline) {
  const std::string outside = text_of(std::filesystem::path(f.ud()).parent_path() / "app");
  const Json payload{{"version_name", "x"}, {"version_dir", outside}};
  EXPECT_EQ(f.run(f.request("switch_version", payload)).dump(),
            failed({contract_passed(), lock_passed(),
                    step("validate_target_version", false,
                         "检测到非法的路径穿越操作: payload['version_dir']=" + outside + " 超出运行目录范围")})
                .dump());
}

}  // namespace
}  // namespace korvel
