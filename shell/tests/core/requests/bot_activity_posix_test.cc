// The bot activity evaluation against real processes and the real clock.
#include "korvel/requests/bot_activity.h"
#include "korvel/process/process_exists.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "korvel/state/state_files.h"
#include "requests/request_fixtures.h"

namespace korvel {
namespace {

using testing::TempFolder;
using testing::write_file;

// The id of a process that has just ended and been reaped.
std::uint32_t dead_process_id() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(ProcessExists, AnswersForRealProcesses) {
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(getpid())));
  EXPECT_TRUE(process_exists(1));  // init: exists, but not ours to signal
  EXPECT_FALSE(process_exists(dead_process_id()));
  EXPECT_FALSE(process_exists(0));           // not a process id for kill()
  EXPECT_FALSE(process_exists(4294967295u));  // would be kill(-1, 0)
}

TEST(ProcessExists, AnExitedUnreapedChildIsDead) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  // Wait until the child has become a zombie, without reaping it.
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(child)));
  waitpid(child, nullptr, 0);
}

TEST(BotActivity, RealRunningBotVersusDeadOne) {
  TempFolder root;
  const std::string report =
      "{\"pid\":1,\"active_sessions\":1,\"busy_until\":null,\"ts\":" + testing::Json(get_timestamp()).dump() + "}";
  write_file(root.path() / "supervisor" / "bot_activity.json", report);

  write_file(root.path() / "logs" / "service.pid", std::to_string(getpid()) + "\n");
  EXPECT_EQ(evaluate_bot_activity(testing::text_of(root.path())), "busy");

  write_file(root.path() / "logs" / "service.pid", std::to_string(dead_process_id()) + "\n");
  EXPECT_EQ(evaluate_bot_activity(testing::text_of(root.path())), "idle");
}

}  // namespace
}  // namespace korvel
