/*
 * Runs the application's start-up on temporary folders and checks which long-lived parts it
 * launches, what it tells the page and what it leaves on disk. build() resolves the layout from
 * env_ and runs the start-up through desktop_handlers(), while the recording starters turn each
 * launch into a line of calls_ instead of a thread. Tests therefore arrange folders, variables and
 * the guard before build(), and read calls_, the log, the heartbeat and the scripts after it. The
 * guard decides between owner and second instance; a missing runtime or an unwritable data folder
 * stops the launches altogether.
 */
#include "setup_hook.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "korvel/process/instance_guard.h"
#include "startup_fixture.h"
#include "startup_status.h"

namespace korvel::testing {
namespace {

using ::testing::HasSubstr;

TEST_F(StartupTest, RuntimeOwnerStartsSupervisionPollerAndHealthGateInOrder) {
  auto app = build(recording_starters());
  const std::string data = data_root().string();
  const std::string root = runtime_dir().string();
  // The vector compares order as well as content, so launching the poller before the supervisor
  // would fail here.
  EXPECT_EQ(calls_, (std::vector<std::string>{"supervision " + data + " " + root, "poller " + data + " " + root,
                                              "health_gate main " + data}));
  // The supervisor and the poller share the runtime's slot and flag.
  EXPECT_EQ(supervision_runtime_.panel_process, runtime_.panel_process);
  EXPECT_EQ(poller_runtime_.panel_process, runtime_.panel_process);
  EXPECT_EQ(supervision_runtime_.shell_exiting, runtime_.shell_exiting);
  // The guard lives in the runtime for the life of the process.
  EXPECT_TRUE(runtime_.instance_guard->has_value());
  // The guard refuses even a second request from the process that holds it, which is what lets the
  // next test play the first instance itself.
  EXPECT_EQ(acquire_desktop_instance_guard().outcome, InstanceGuardOutcome::held_elsewhere);
  EXPECT_EQ(app->scripts("main"),
            std::vector<std::string>{
                R"(window.__korvelStartupSetStatus && window.__korvelStartupSetStatus("正在启动本地 Panel 后台服务...");)"});
}

TEST_F(StartupTest, SecondInstanceReusesTheRunningRuntime) {
  // Kept in a named variable because the guard has to be held for as long as build() runs.
  auto first_owner = acquire_desktop_instance_guard();
  ASSERT_EQ(first_owner.outcome, InstanceGuardOutcome::acquired);

  auto app = build(recording_starters());
  // The second instance launches just the health gate, which leads its window to the panel that is
  // already running.
  EXPECT_EQ(calls_, std::vector<std::string>{"health_gate main " + data_root().string()});
  EXPECT_THAT(log_text(), HasSubstr("] another desktop supervisor is active; reusing its panel runtime\n"));
  // A second instance writes no heartbeat, so it cannot overwrite that of the running supervisor.
  EXPECT_FALSE(fs::exists(heartbeat_path()));
  EXPECT_FALSE(runtime_.instance_guard->has_value());
  EXPECT_EQ(
      app->scripts("main"),
      std::vector<std::string>{
          R"(window.__korvelStartupSetStatus && window.__korvelStartupSetStatus("检测到Tarnbo已在运行，正在打开现有工作台...");)"});
}

TEST_F(StartupTest, MissingRuntimeLogsWritesFailedHeartbeatAndRepeatsTheErrorPage) {
  // Without its entry script the folder no longer counts as a runtime, although
  // KORVEL_RESOURCE_DIR still names it.
  fs::remove(runtime_dir() / "operator_desktop.py");
  ::testing::internal::CaptureStderr();
  auto app = build(recording_starters());
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(calls_.empty());  // no supervisor, poller or health gate
  EXPECT_FALSE(runtime_.instance_guard->has_value());
  // The guard is still free after the failed start, so another instance could become the owner.
  EXPECT_EQ(acquire_desktop_instance_guard().outcome, InstanceGuardOutcome::acquired);

  EXPECT_THAT(err, HasSubstr("operator runtime not found near shell executable "));
  EXPECT_THAT(err, HasSubstr("; refusing to use shell directory as runtime\n"));
  // The first line on stderr serves as the expected text for the log, the heartbeat and the page,
  // which must all carry the same message.
  const std::string error_text = err.substr(0, err.find('\n'));
  EXPECT_THAT(log_text(), HasSubstr("] startup error: " + error_text + "\n"));

  // An ordered_json keeps the keys in file order; the plain json type would sort them and make the
  // key check below meaningless.
  const auto heartbeat = nlohmann::ordered_json::parse(read_text(heartbeat_path()));
  std::vector<std::string> keys;
  for (const auto& item : heartbeat.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "child_pid", "role", "status", "error", "version",
                                            "user_data_root", "port", "ts"}));
  EXPECT_EQ(heartbeat["status"], "failed");
  EXPECT_EQ(heartbeat["error"], error_text);
  EXPECT_TRUE(heartbeat["child_pid"].is_null());

  // Ten evaluations, 300 ms apart, all the same script.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(app->wait_for_scripts("main", 10, std::chrono::seconds(10)));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Ten evaluations have nine pauses, 2700 ms in all. The bound is one pause lower because the
  // clock starts after build() has returned, when the first evaluation may already be past.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2400));
  // More than two pauses of 300 ms, so an eleventh evaluation would be counted below.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto scripts = app->scripts("main");
  ASSERT_EQ(scripts.size(), 10u);
  for (const auto& script : scripts) {
    EXPECT_EQ(script, startup_error_script(error_text, log_path().string()));
  }
}

TEST_F(StartupTest, FailureHeartbeatThatCannotBeWrittenIsReportedAndStartUpGoesOn) {
  fs::remove(runtime_dir() / "operator_desktop.py");
  // A regular file where the path needs a folder makes creating the data folder fail even for a
  // user whom permissions would not stop.
  std::ofstream(tmp_ / "plain-file") << "x";
  env_["KORVEL_USER_DATA_DIR"] = (tmp_ / "plain-file" / "data").string();
  ::testing::internal::CaptureStderr();
  auto app = build(recording_starters(), ui::HeadlessOptions{.create_window = true});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The leading line break shows that this message comes after the start-up error and does not
  // replace it.
  EXPECT_THAT(err, HasSubstr("\nFailed to write supervisor startup error: "));
  EXPECT_TRUE(app->wait_for_scripts("main", 1, std::chrono::seconds(2)));
  EXPECT_FALSE(app->exit_code().has_value());
}

TEST_F(StartupTest, AnUnwritableDataFolderIsOneMessageAndNoRuntimeStart) {
  // The runtime entry is left in place here, so the data folder is the sole reason for the refused
  // start.
  std::ofstream(tmp_ / "plain-file") << "x";
  const fs::path data = tmp_ / "plain-file" / "data";
  env_["KORVEL_USER_DATA_DIR"] = data.string();
  ::testing::internal::CaptureStderr();
  auto app = build(recording_starters(), ui::HeadlessOptions{.create_window = true});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(calls_.empty()) << "no supervision, poller or health gate";
  // The expected text stops at the second colon; what follows it is left unchecked.
  const std::string expected = "用户数据目录无法写入（只读、已满或没有权限）：" + data.string() + "：";
  EXPECT_THAT(err, HasSubstr(expected));
  ASSERT_TRUE(app->wait_for_scripts("main", 1, std::chrono::seconds(2)));
  EXPECT_THAT(app->scripts("main")[0], HasSubstr("__korvelStartupSetError"));
  // The page gets the message as a JSON string.
  const std::string quoted = nlohmann::json(expected).dump();
  // The surrounding quotes are cut off because the page's string goes on after this part, so a
  // closing quote would not match. For "abc", dump() gives five characters and substr(1, 3) keeps
  // abc.
  EXPECT_THAT(app->scripts("main")[0], HasSubstr(quoted.substr(1, quoted.size() - 2)));
}

TEST_F(StartupTest, TheDataFolderCheckLeavesNothingBehind) {
  auto app = build(recording_starters());
  EXPECT_EQ(calls_.size(), 3u);
  // Lists the top level of the data root, where a probe file left by the check would be found by
  // its name.
  for (const auto& entry : fs::directory_iterator(data_root())) {
    EXPECT_EQ(entry.path().filename().string().find(".write-check-"), std::string::npos) << entry.path();
  }
}

TEST_F(StartupTest, WithoutTheWindowOwnerThreadsStillStartButNoPageWork) {
  auto app = build(recording_starters(), ui::HeadlessOptions{.create_window = false});
  // The health gate is missing because it works on a window; the other two take just the runtime.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_THAT(calls_[0], HasSubstr("supervision "));
  EXPECT_THAT(calls_[1], HasSubstr("poller "));
}

TEST_F(StartupTest, WithoutTheWindowAFailedStartStillLogsAndWritesTheHeartbeat) {
  fs::remove(runtime_dir() / "operator_desktop.py");
  ::testing::internal::CaptureStderr();
  auto app = build(recording_starters(), ui::HeadlessOptions{.create_window = false});
  (void)::testing::internal::GetCapturedStderr();
  // With no page to show the error, the log and the heartbeat are where the failure can be read.
  EXPECT_THAT(log_text(), HasSubstr("] startup error: operator runtime not found"));
  EXPECT_TRUE(fs::exists(heartbeat_path()));
}

}  // namespace
}  // namespace korvel::testing
