// Documents the panel writes can be caught half-written. Every truncation of
// a valid document must give a clean outcome: set aside, "failed" with the
// document's own message, never a crash or a wrong success.
#include <gtest/gtest.h>

#include <string>

#include "korvel/requests/poller.h"
#include "requests/request_fixtures.h"

namespace korvel {
namespace {

using namespace korvel::testing;

TEST(Truncation, EveryCutOfARequestIsSetAsideOrHandled) {
  RequestFixture f;
  f.write_lock("restart_panel", "r1");
  const std::string full = "\xEF\xBB\xBF" + f.request("restart_panel", Json{{"reason", "更新"}}).dump() + "\r\n";
  IpcPollerOptions options{DesktopLayout{.app_root = f.app(), .user_data_root = f.ud()}, [] { return 5.0; }, kIpcPollPeriod, f.environment(),
                           [](const std::string&) {}};
  const auto supervisor = RequestFixture::native(f.ud_path("supervisor"));
  for (std::size_t length = 0; length <= full.size(); ++length) {
    write_file(supervisor / "switch_request.json", full.substr(0, length));
    const IpcCycleOutcome outcome = poll_ipc_request_once(options);
    // A cut inside a multi-byte character is not UTF-8 and stays pending.
    if (outcome == IpcCycleOutcome::read_failed) {
      std::filesystem::remove(supervisor / "switch_request.json");
      continue;
    }
    const bool complete = length >= full.size() - 2;  // only the line break may be missing
    EXPECT_EQ(outcome, complete ? IpcCycleOutcome::handled : IpcCycleOutcome::set_aside) << "length " << length;
  }
  EXPECT_EQ(Json::parse(read_file(supervisor / "action_results" / "r1.json"))["status"], "success");
}

TEST(Truncation, EveryCutOfALockIsLockNotFound) {
  RequestFixture f;
  f.write_lock("restart_panel", "r1");
  const std::string full = read_file(RequestFixture::native(f.lock_path()));
  for (std::size_t length = 0; length < full.size(); ++length) {
    f.write_lock_text(full.substr(0, length));
    EXPECT_EQ(f.run(f.request("restart_panel")).dump(),
              failed({contract_passed(), step("check_operation_lock", false, "failed lock_not_found")}).dump())
        << "length " << length;
  }
}

TEST(Truncation, EveryCutOfAnUpdatePlanFailsItsStep) {
  RequestFixture f;
  f.write_lock("apply_update", "r1");
  const std::string full = Json{{"staged_manifest_path", "staging/manifest.json"},
                                {"package_path", "staging/pkg.zip"}, {"package_sha256", "ab"},
                                {"backup_id", "b1"}}
                               .dump();
  const Json request = f.request("apply_update", Json{{"update_plan_path", "staging/update_plan.json"}});
  for (std::size_t length = 0; length < full.size(); ++length) {
    f.write("staging/update_plan.json", full.substr(0, length));
    const Json outcome = f.run(request);
    EXPECT_EQ(outcome["status"], "failed") << "length " << length;
    EXPECT_EQ(outcome["steps"].back()["step"], "validate_manifest") << "length " << length;
    EXPECT_TRUE(outcome["error"].get<std::string>().starts_with("Failed to parse update plan JSON: "))
        << outcome["error"];
  }
}

}  // namespace
}  // namespace korvel
