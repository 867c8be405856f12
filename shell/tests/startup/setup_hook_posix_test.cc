// The start-up's single-instance guard where it is a lock file in the
// session folder.
#include "setup_hook.h"

#include "korvel/process/instance_guard.h"
#include "startup_fixture.h"

namespace korvel::testing {
namespace {

using ::testing::HasSubstr;

TEST_F(StartupTest, GuardThatCannotBeCreatedLeavesAnOwnerWithoutGuard) {
  // This folder is never created, so opening the lock file inside it fails with "No such file or
  // directory".
  const fs::path missing = tmp_ / "no-runtime-dir";
  use_session_folder(missing);
  auto app = build(recording_starters());
  // Supervision, poller and health gate all start: failing to create the guard is treated as
  // owning the runtime, unlike finding it held by another instance.
  EXPECT_EQ(calls_.size(), 3u);
  EXPECT_THAT(log_text(), HasSubstr("] desktop instance guard unavailable; continuing as runtime owner: "
                                    "cannot open lock file '" +
                                    (missing / "KorvelOperatorSupervisor-v1.lock").string() +
                                    "': No such file or directory (os error 2)\n"));
  // The slot stays empty, so this owner holds nothing that would stop a second instance.
  EXPECT_FALSE(runtime_.instance_guard->has_value());
  EXPECT_THAT(app->scripts("main").at(0), HasSubstr("正在启动本地 Panel 后台服务..."));
}

}  // namespace
}  // namespace korvel::testing
