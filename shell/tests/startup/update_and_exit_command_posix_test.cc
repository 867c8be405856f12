// The page command through the bridge of the headless backend: a staged
// package, a stand-in helper in the runtime's tools folder, and in the panel
// slot a stand-in runtime that ends when it sees the shutdown marker.
#include "update_and_exit_command.h"

#include <signal.h>

#include "korvel/process/child_process.h"
#include "startup_fixture.h"

namespace korvel::testing {
namespace {

constexpr std::string_view kPackage = "tarnbo update package 0.1.37\n";
constexpr std::string_view kPackageSha256 = "e9671f7dfe394130e70034d303d6688d40c4d042a324319f485a6c9dca868907";

class UpdateAndExitTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    const fs::path staging = data_root() / "staging";
    fs::create_directories(staging);
    std::ofstream(staging / "tarnbo-0.1.37.tar.gz", std::ios::binary) << kPackage;
    const Json request = {{"status", "ready"},
                          {"package_path", (staging / "tarnbo-0.1.37.tar.gz").string()},
                          {"package_size", kPackage.size()},
                          {"package_sha256", kPackageSha256},
                          {"request_id", "r-7"}};
    std::ofstream(staging / "windows_update_request.json") << request.dump();
    fs::create_directories(runtime_dir() / "tools");
    std::ofstream(runtime_dir() / "tools" / "linux_update_helper.sh")
        << "echo $$ > '" << (tmp_ / "helper.pid").string() << "'\n"
        << "printf '%s' '{\"status\":\"ready\",\"request_id\":\"r-7\"}' > \"$(dirname \"$2\")/windows_update_ack.json\"\n"
        << "exec sleep 30\n";

    ProcessSpec panel;
    panel.program = "/bin/sh";
    const fs::path marker = data_root() / "supervisor" / "shutdown_requested";
    panel.arguments = {"-c", "i=0; while [ ! -e '" + marker.string() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done"};
    auto started = start_child_process(panel);
    ASSERT_TRUE(started.has_value());
    runtime_.panel_process->child = std::make_shared<ChildProcess>(std::move(*started));
  }

  void TearDown() override {
    const std::string pid = read_text(tmp_ / "helper.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    if (runtime_.panel_process->child) (void)runtime_.panel_process->child->terminate();
    StartupTest::TearDown();
  }
};

TEST_F(UpdateAndExitTest, HandsOverStopsThePanelRemovesTheTrayAndEndsWithCodeZero) {
  auto app = build(recording_starters());
  calls_.clear();
  const auto answer = app->invoke("main", "http://127.0.0.1:8765/", "update_and_exit", {{"ignored", true}});

  EXPECT_TRUE(calls_.empty());
  // The runtime was stopped the cooperative way: the marker, then its end.
  EXPECT_EQ(runtime_.panel_process->child, nullptr);
  EXPECT_EQ(read_text(data_root() / "supervisor" / "shutdown_requested"), "shutdown\n");
  EXPECT_EQ(log_text().find("forcing termination"), std::string::npos);
  EXPECT_TRUE(runtime_.shell_exiting->load());
  EXPECT_EQ(app->cleanups(), 1);
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_FALSE(app->exit_event_seen()) << "no other shutdown handler runs";
  EXPECT_FALSE(app->window("main")->destroyed()) << "no window is closed";
  // A real backend never returns from exit_process; the headless one does, and
  // then the dropped reply is all the page could ever see.
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "command returned no answer");
  EXPECT_THAT(log_text(), ::testing::HasSubstr("update-and-exit completed; exiting Tarnbo shell\n"));
}

TEST_F(UpdateAndExitTest, AFailureIsTheRejectionTextAndTheShellGoesOn) {
  auto app = build(recording_starters());
  calls_.clear();
  fs::remove(runtime_dir() / "tools" / "linux_update_helper.sh");
  const auto answer = app->invoke("main", "http://127.0.0.1:8765/", "update_and_exit");

  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "找不到更新助手：linux_update_helper.sh was not found in packaged resources");
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(runtime_.shell_exiting->load());
  EXPECT_EQ(app->cleanups(), 0);
  EXPECT_FALSE(app->exit_code().has_value());
  EXPECT_NE(runtime_.panel_process->child, nullptr);
}

}  // namespace
}  // namespace korvel::testing
