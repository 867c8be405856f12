// The update hand-off on Windows (under wine here): paths under the Windows
// rules, the search for windows_update_helper.ps1, and whole hand-offs with
// korvel_test_child standing in for powershell.exe and the helper.
#include "korvel/update/handoff.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "korvel/state/state_files.h"
#include "test_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// package_size in the request is computed from this text, but the digest below is a fixed literal,
// so a change to the text needs a new digest as well.
constexpr std::string_view kPackageBytes = "tarnbo update package 0.1.37\n";
constexpr std::string_view kPackageSha256 = "e9671f7dfe394130e70034d303d6688d40c4d042a324319f485a6c9dca868907";

// Opening a PID proves little, since an ended process can still be opened while somebody holds a
// handle to it. The zero-timeout wait settles it: WAIT_TIMEOUT means still running, a signalled
// handle means ended. A PID that cannot be opened counts as not running.
bool process_exists(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

TEST(UpdateHandoffPathsWindows, LieUnderStagingAndLogs) {
  EXPECT_EQ(&native_update_helper(), &kWindowsUpdateHelper);
  EXPECT_EQ(update_request_path(R"(C:\Users\u\AppData\Roaming\KorvelTendly)"),
            R"(C:\Users\u\AppData\Roaming\KorvelTendly\staging\windows_update_request.json)");
  EXPECT_EQ(update_ack_path(R"(C:\d)"), R"(C:\d\staging\windows_update_ack.json)");
  // The shell's PID is part of the copy's name, so 5120 gives .windows_update_helper-5120.ps1 and
  // shells with different PIDs get different copies.
  EXPECT_EQ(update_helper_copy_path(R"(C:\d)", 5120), R"(C:\d\staging\.windows_update_helper-5120.ps1)");
  EXPECT_EQ(update_helper_log_path(R"(C:\d)"), R"(C:\d\logs\windows_update_helper.log)");
}

TEST(FindWindowsUpdateHelper, VisitsTheRootAndFiveAncestorsThreeCandidatesEach) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative, '/' separated
    std::string expected;            // relative, or "" for not found
  };
  // Counting up from root, f is the first ancestor, b the fifth and a the sixth, so a/b/scripts is
  // still searched and a/tools is not.
  const std::string root = "a/b/c/d/e/f/root";
  const std::string h = "windows_update_helper.ps1";
  // The first case puts the helper in both tools and scripts of the root, which fixes tools as the
  // earlier candidate. The last one makes a directory with the helper's name, so a check for mere
  // existence would wrongly accept it.
  const std::vector<Case> cases = {
      {"tools of the root", {root + "/tools/" + h, root + "/scripts/" + h}, root + "/tools/" + h},
      {"grandparent's resources\\tools", {"a/b/c/d/e/resources/tools/" + h}, "a/b/c/d/e/resources/tools/" + h},
      {"fifth ancestor", {"a/b/scripts/" + h}, "a/b/scripts/" + h},
      {"sixth ancestor is too far", {"a/tools/" + h}, ""},
      {"a folder of that name does not count", {root + "/tools/" + h + "/x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tmp;
    fs::create_directories(testing::fs_path(tmp / root));
    for (const auto& file : c.files) write_file(tmp / file, "param([string]$RequestPath)\n");
    auto found = find_windows_update_helper(tmp / root);
    if (c.expected.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message, "windows_update_helper.ps1 was not found in packaged resources");
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().message;
      EXPECT_EQ(*found, tmp / c.expected);
    }
  }
}

// Sets up an installed app, a user-data folder holding a ready request and its package, and a live
// child in the panel's slot. A test picks the helper with stand_in_helper, or leaves the default
// start in place, then calls run_update_handoff with resolved_runtime() and options_ and looks at
// the files, flags and processes left behind.
class WindowsHandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(app_root() + "\\operator_desktop.py", "# runtime\n");
    write_file(app_root() + "\\tools\\windows_update_helper.ps1", kAckingScript);
    write_file(package(), kPackageBytes);
    request_ = Json{{"status", "ready"},
                    {"package_path", package()},
                    {"package_size", kPackageBytes.size()},
                    {"package_sha256", kPackageSha256},
                    {"request_id", "r-1"}};
    write_file(staging() + "\\windows_update_request.json", request_.dump());

    // This lookup knows only two variables, so settings of the machine running the tests do not
    // leak in through it.
    options_.host = HostEnv{[this](std::string_view name) -> std::optional<std::string> {
                              if (name == "KORVEL_RESOURCE_DIR") return app_root();
                              if (name == "KORVEL_USER_DATA_DIR") return data();
                              return std::nullopt;
                            },
                            [this]() -> Result<std::string> { return install_dir() + "\\korvel_operator.exe"; }};
    // A made-up PID, so that the copy's name and shell_pid in the request can be compared with
    // fixed values.
    options_.shell_pid = 5120;
    options_.ack_timeout = 5s;
    // Takes the place of the panel shutdown and counts its calls. The exiting flag is raised
    // before the child is ended, and the child is ended and dropped under the slot's lock. The
    // failure tests see from the unset flag that this was not reached.
    options_.shutdown_panel = [this](const DesktopRuntime& runtime) {
      const SharedPanelProcessSlot& slot = runtime.panel_process;
      const ShellExitingFlag& flag = runtime.shell_exiting;
      ++shutdowns_;
      flag->store(true);
      std::lock_guard lock(slot->lock);
      if (slot->child) (void)slot->child->terminate();
      slot->child.reset();
      return true;
    };

    ProcessSpec panel;
    panel.program = testing::test_child_program();
    panel.arguments = {"sleep", "60000"};
    auto started = start_child_process(panel);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    // Read before the move below, and kept because a successful hand-off empties the slot.
    panel_pid_ = started->id();
    state_.panel_process->child = std::make_shared<ChildProcess>(std::move(*started));
  }

  void TearDown() override {
    // A helper that confirmed runs on after the hand-off; it is named in the log.
    const std::string log = read_file(data() + "\\logs\\supervisor.log");
    const std::string mark = "confirmed ready with PID ";
    if (const auto at = log.find(mark); at != std::string::npos) {
      terminate_process(static_cast<std::uint32_t>(std::stoul(log.substr(at + mark.size()))));
    }
    // Still set after a refused hand-off; after a completed one shutdown_panel has already emptied
    // the slot.
    if (state_.panel_process->child) (void)state_.panel_process->child->terminate();
  }

  static void terminate_process(std::uint32_t pid) {
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return;
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
  }

  // The helper that powershell.exe would run, replaced by korvel_test_child
  // with `arguments`; the description it was given is kept.
  void stand_in_helper(std::vector<std::string> arguments) {
    // The arguments are captured by value, because the call comes later, from inside
    // run_update_handoff, when the parameter is gone.
    options_.start_helper = [this, arguments](const ProcessSpec& spec) -> Result<ChildProcess> {
      given_ = Given{spec.program, spec.arguments, spec.detached};
      ProcessSpec stand_in;
      stand_in.program = testing::test_child_program();
      stand_in.arguments = arguments;
      stand_in.detached = spec.detached;
      auto started = start_child_process(stand_in);
      if (started) helper_pid_ = started->id();
      return started;
    };
  }

  std::string install_dir() const { return tmp_ / "Programs/Tarnbo"; }
  std::string app_root() const { return tmp_ / "Programs/Tarnbo/KorvelOperator"; }
  std::string data() const { return tmp_ / "AppData/KorvelTendly"; }
  std::string staging() const { return data() + "\\staging"; }
  std::string package() const { return staging() + "\\tarnbo-0.1.37.zip"; }
  std::string ack() const { return staging() + "\\windows_update_ack.json"; }

  static constexpr std::string_view kAckingScript =
      "param([string]$RequestPath)\r\n"
      "$request = Get-Content -Raw -LiteralPath $RequestPath | ConvertFrom-Json\r\n"
      "$ack = Join-Path (Split-Path -Parent $RequestPath) 'windows_update_ack.json'\r\n"
      "[IO.File]::WriteAllText($ack, (@{status='ready'; request_id=$request.request_id} | ConvertTo-Json -Compress))\r\n"
      "Start-Sleep -Seconds 30\r\n";

  ScratchDir tmp_;
  Json request_;
  UpdateHandoffOptions options_;
  // The runtime as main() makes it: the layout resolved from the host.
  const DesktopRuntime& resolved_runtime() {
    const DesktopLayoutResolution resolved = resolve_desktop_layout(options_.host);
    state_.layout = resolved.layout;
    state_.app_root_error = resolved.app_root_error;
    return state_;
  }

  DesktopRuntime state_;
  struct Given {
    std::string program;
    std::vector<std::string> arguments;
    bool detached;
  };
  std::optional<Given> given_;
  std::uint32_t panel_pid_ = 0;
  std::uint32_t helper_pid_ = 0;
  int shutdowns_ = 0;
};

TEST_F(WindowsHandoffTest, HandsOverToTheHelperStartedThroughPowerShell) {
  stand_in_helper({"write", ack(), R"({"status":"ready","request_id":"r-1"})", "30000"});
  const auto result = run_update_handoff(resolved_runtime(), options_);
  ASSERT_TRUE(result.has_value()) << result.error();

  const std::string copy = staging() + "\\.windows_update_helper-5120.ps1";
  const std::string request_path = staging() + "\\windows_update_request.json";
  ASSERT_TRUE(given_.has_value());
  EXPECT_EQ(given_->program, "powershell.exe");
  // PowerShell hands whatever follows the script path after -File to the script, so the host's own
  // switches come first and -RequestPath last.
  EXPECT_EQ(given_->arguments,
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-WindowStyle", "Hidden", "-File", copy, "-RequestPath", request_path}));
  EXPECT_TRUE(given_->detached);
  EXPECT_EQ(read_file(copy), kAckingScript);

  const Json completed = Json::parse(read_file(request_path));
  EXPECT_EQ(completed["handoff_status"], "ready");
  EXPECT_EQ(completed["shell_path"], install_dir() + "\\korvel_operator.exe");
  EXPECT_EQ(completed["install_dir"], install_dir());
  EXPECT_EQ(completed["shell_pid"], 5120);
  // The panel is gone by now, so its PID must have been noted before the shutdown.
  EXPECT_EQ(completed["panel_pid"], panel_pid_);
  EXPECT_EQ(completed["helper_path"], copy);
  EXPECT_EQ(completed["log_path"], data() + "\\logs\\supervisor.log");

  EXPECT_EQ(shutdowns_, 1);
  EXPECT_TRUE(state_.shell_exiting->load());
  EXPECT_TRUE(process_exists(helper_pid_)) << "the helper outlives the hand-off";
  const std::string log = read_file(data() + "\\logs\\supervisor.log");
  EXPECT_NE(log.find("] windows update helper confirmed ready with PID " + std::to_string(helper_pid_) +
                     "; beginning update-and-exit\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] update-and-exit completed; exiting Tarnbo shell\n"), std::string::npos) << log;
}

TEST_F(WindowsHandoffTest, AHelperThatCrashesNamesItsExitCodeInDecimalAndItsLog) {
  // 0xC0000005 is 3221225477 as an unsigned number; read as a signed one it would show as
  // -1073741819.
  stand_in_helper({"exit", "0xC0000005"});
  const auto result = run_update_handoff(resolved_runtime(), options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Windows 更新助手在就绪前已退出（退出码：3221225477），更新未执行。诊断日志：" + data() +
                                "\\logs\\windows_update_helper.log");
  // A helper that fails before confirming must not disturb the running app: the shell is not
  // exiting and the panel lives on.
  EXPECT_FALSE(state_.shell_exiting->load());
  EXPECT_TRUE(process_exists(panel_pid_));
}

TEST_F(WindowsHandoffTest, AHelperThatNeverAcknowledgesIsTerminated) {
  stand_in_helper({"sleep", "30000"});
  options_.ack_timeout = 1s;
  const auto result = run_update_handoff(resolved_runtime(), options_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "等待更新助手就绪回执超时，更新已取消，应用未退出。");
  // Checked before TearDown, so it is the hand-off that must have ended the helper, and have done
  // so by the time it returned.
  EXPECT_FALSE(process_exists(helper_pid_));
  EXPECT_TRUE(process_exists(panel_pid_));
}

TEST_F(WindowsHandoffTest, StartsTheRealPowerShell) {
  const auto result = run_update_handoff(resolved_runtime(), options_);
  if (testing::running_under_wine()) {
    // wine's powershell.exe is a stub that ends at once without running the
    // script: found by the program search and started, it never acknowledges.
    ASSERT_FALSE(result.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test; the exit code
    // between the prefix and the log path is left open.
    EXPECT_EQ(result.error().rfind("Windows 更新助手在就绪前已退出（退出码：", 0), 0u) << result.error();
    EXPECT_TRUE(result.error().ends_with("诊断日志：" + data() + "\\logs\\windows_update_helper.log"))
        << result.error();
    EXPECT_FALSE(state_.shell_exiting->load());
  } else {
    // The copy of the acknowledging script runs in Windows PowerShell.
    ASSERT_TRUE(result.has_value()) << result.error();
    const Json written = Json::parse(read_file(ack()));
    EXPECT_EQ(written["status"], "ready");
    EXPECT_EQ(written["request_id"], "r-1");
  }
}

}  // namespace
}  // namespace korvel
