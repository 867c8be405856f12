// The update hand-off with real files and real processes: a staging folder
// with a package and a hand-off request, a runtime folder whose tools/ holds a
// small stand-in helper script, and a sleeping process in the panel slot.
#include "korvel/update/handoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "supervision_test_support.h"
#include "test_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::eventually;
using testing::process_running;
using testing::read_file;
using testing::read_lines;
using testing::ScratchDir;
using testing::write_file;

// The size and the digest in the request both depend on these 29 bytes, the final newline
// included. Changing them without kPackageSha256 makes the hand-offs that should succeed fail at
// the hash check.
constexpr std::string_view kPackageBytes = "tarnbo update package 0.1.37\n";
constexpr std::string_view kPackageSha256 = "e9671f7dfe394130e70034d303d6688d40c4d042a324319f485a6c9dca868907";
// A made-up id that is passed in through the options. helper_copy() repeats it in its file name,
// so the two have to change together.
constexpr std::uint32_t kShellPid = 4242;

// Stand-in helpers. Each records what it was started with, then does its part.
// @STATE@ is the folder where it records; $2 is the request path.
constexpr std::string_view kRecordingPrologue = R"(state='@STATE@'
echo $$ > "$state/helper.pid.tmp" && mv "$state/helper.pid.tmp" "$state/helper.pid"
printf '%s\n' "$0" "$@" > "$state/helper.args"
fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
printf '%s\n' "$fds" > "$state/helper.fds"
cut -d' ' -f6 /proc/$$/stat > "$state/helper.sid"
pwd > "$state/helper.cwd"
ack="$(dirname "$2")/windows_update_ack.json"
)";

// The JSON lands between single quotes in the script, so it must not contain one itself. Because
// of exec, sleep takes over the shell's process id: the id in helper.pid keeps naming the process
// that is still running, and a signal sent to it reaches the sleeper.
std::string acking_helper(std::string_view ack_json) {
  return std::string(kRecordingPrologue) + "printf '%s' '" + std::string(ack_json) + "' > \"$ack\"\nexec sleep 30\n";
}
// Records its start but writes no acknowledgement, so a hand-off with it waits out the whole
// ack_timeout.
const std::string kSilentHelper = std::string(kRecordingPrologue) + "exec sleep 30\n";

// SetUp builds an installation, a data folder and a live panel process with which a hand-off goes
// through; a test then breaks or varies one thing. SetUp does not put the request on disk, so a
// test calls write_request() before run().
class UpdateHandoffTest : public ::testing::Test {
 public:
  // Public: the case tables below arrange the fixture.
  void SetUp() override {
    fs::create_directories(app_root());
    write_file(app_root() + "/operator_desktop.py", "# runtime\n");
    write_file(shell_exe(), "#!/bin/sh\n");
    // The helper script redirects into this folder without creating it, so it has to exist before
    // a helper starts.
    fs::create_directories(helper_state());
    write_file(package(), kPackageBytes);
    request_ = Json{{"status", "ready"},
                    {"version", "0.1.37"},
                    {"package_path", package()},
                    {"package_size", kPackageBytes.size()},
                    {"package_sha256", kPackageSha256},
                    {"request_id", "r-1"}};
    // The default helper answers with the same request_id as the request above. A different id is
    // not accepted, as AcknowledgementForAnotherRequest shows.
    set_helper(acking_helper(R"({"status":"ready","request_id":"r-1"})"));

    env_ = {{"KORVEL_RESOURCE_DIR", app_root()}, {"KORVEL_USER_DATA_DIR", data()}};
    // Both callbacks go through `this` and look at env_ and exe_path_ when they are called, so a
    // case can change either after SetUp and still affect the next run().
    options_.host = HostEnv{
        [this](std::string_view name) -> std::optional<std::string> {
          auto it = env_.find(std::string(name));
          return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [this]() { return exe_path_(); }};
    exe_path_ = [this]() -> Result<std::string> { return shell_exe(); };
    options_.shell_pid = kShellPid;
    options_.helper = &kLinuxUpdateHelper;
    // Far below the default of ten seconds, so the cases that time out stay short. It must still
    // leave room for the helper to start and, in the half-written acknowledgement case, to sleep
    // 0.3 s before its final answer.
    options_.ack_timeout = 1500ms;
    // Stands in for the shell's own shutdown but ends the process for real, even when
    // shutdown_result_ is false. The returned value alone then tells the hand-off that the panel
    // did not stop in time.
    options_.shutdown_panel = [this](const DesktopRuntime& runtime) {
      const SharedPanelProcessSlot& slot = runtime.panel_process;
      const ShellExitingFlag& flag = runtime.shell_exiting;
      ++shutdowns_;
      flag->store(true);
      std::shared_ptr<ChildProcess> child;
      {
        std::lock_guard lock(slot->lock);
        // The child is taken out under the lock, but terminated and waited for after the lock is
        // released, so nobody is kept from the slot while the process ends. The local pointer
        // keeps the object alive meanwhile.
        child = std::exchange(slot->child, nullptr);
      }
      if (child) {
        (void)child->terminate();
        (void)child->wait();
      }
      return shutdown_result_;
    };

    // A real process, so that the tests can ask the system whether it still runs. Its 60 s outlast
    // the longest wait here, the real ten seconds.
    ProcessSpec panel;
    panel.program = "/bin/sleep";
    panel.arguments = {"60"};
    auto started = start_child_process(panel);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    // Read before the move below empties `started`. Tests also need the id after the slot has
    // given up its child.
    panel_pid_ = started->id();
    state_.panel_process->child = std::make_shared<ChildProcess>(std::move(*started));

    // Every open of the package is seen here: the size check must not read it.
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_, 0);
  }

  // GoogleTest calls this even after a fatal failure in SetUp, hence the checks for an empty slot
  // and for an inotify_ that is still -1. A helper that outlived its hand-off as intended would
  // otherwise sleep on for the rest of its 30 s.
  void TearDown() override {
    if (auto pid = helper_pid()) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    if (state_.panel_process->child) (void)state_.panel_process->child->terminate();
    if (inotify_ >= 0) ::close(inotify_);
  }

  std::string install_dir() const { return tmp_ / "install"; }
  std::string shell_exe() const { return install_dir() + "/korvel_operator"; }
  std::string app_root() const { return install_dir() + "/KorvelOperator"; }
  std::string data() const { return tmp_ / "data"; }
  std::string staging() const { return data() + "/staging"; }
  std::string package() const { return staging() + "/tarnbo-0.1.37.tar.gz"; }
  std::string request_path() const { return staging() + "/windows_update_request.json"; }
  std::string ack_path() const { return staging() + "/windows_update_ack.json"; }
  // The number is kShellPid written out; update_helper_copy_path() puts the shell's process id
  // into the name.
  std::string helper_copy() const { return staging() + "/.linux_update_helper-4242.sh"; }
  std::string helper_source() const { return app_root() + "/tools/linux_update_helper.sh"; }
  std::string supervisor_log() const { return data() + "/logs/supervisor.log"; }
  std::string helper_state() const { return tmp_ / "helper-state"; }

  // Rewrites the helper in tools/, which takes effect at the next run(). Each round searches from
  // the start again, so the loop ends only because the folder's path does not itself contain the
  // marker.
  void set_helper(std::string script) {
    const std::string marker = "@STATE@";
    for (auto at = script.find(marker); at != std::string::npos; at = script.find(marker)) {
      script.replace(at, marker.size(), helper_state());
    }
    write_file(helper_source(), script);
  }

  // Writes request_ as it stands now. A case that changes request_ has to call this again, because
  // the table tests write the file before they arrange. The prefix goes in front as raw bytes,
  // which is how byte-order marks get there.
  void write_request(std::string_view prefix = "") { write_file(request_path(), std::string(prefix) + request_.dump()); }

  // A missing file reads as empty text and gives nullopt. The script moves a finished helper.pid
  // into place, so a half-written number is not seen here.
  std::optional<long> helper_pid() const {
    const std::string text = read_file(helper_state() + "/helper.pid");
    if (text.empty()) return std::nullopt;
    return std::stol(text);
  }

  // The script writes helper.args after helper.pid, so once this is true the process id has been
  // recorded as well.
  bool helper_started() const { return fs::exists(helper_state() + "/helper.args"); }

  // Runs the hand-off as the command does, watching the package meanwhile.
  std::expected<void, std::string> run() {
    // The watch starts after the case has been arranged, so the fixture's own writes to the
    // package are not counted. Adding a watch for a missing path would fail, and some cases delete
    // the package.
    if (fs::exists(package())) {
      EXPECT_GE(::inotify_add_watch(inotify_, package().c_str(), IN_OPEN), 0);
    }
    return run_update_handoff(resolved_runtime(), options_);
  }

  // The runtime as main() makes it: the layout resolved from the host.
  const DesktopRuntime& resolved_runtime() {
    const DesktopLayoutResolution resolved = resolve_desktop_layout(options_.host);
    state_.layout = resolved.layout;
    state_.app_root_error = resolved.app_root_error;
    return state_;
  }

  // The descriptor does not block: with no event queued, read returns -1 and the answer is false.
  // Reading takes the events away, so a second call reports only what is left or has come since.
  bool package_opened() const {
    alignas(inotify_event) char buffer[4096];
    return ::read(inotify_, buffer, sizeof buffer) > 0;
  }

  // Declared first and therefore destroyed last, so the folder is removed after the other members
  // are gone.
  ScratchDir tmp_;
  Json request_;
  std::map<std::string, std::string> env_;
  std::function<Result<std::string>()> exe_path_;
  UpdateHandoffOptions options_;
  DesktopRuntime state_;
  // Kept apart from the slot because a shutdown empties the slot, and the test still has to check
  // that this process ended.
  long panel_pid_ = 0;
  int shutdowns_ = 0;
  bool shutdown_result_ = true;
  int inotify_ = -1;
};

// ---------------------------------------------------------------------------
// Every way the command fails before the panel is stopped: the call gets one
// text, the shell and the panel keep running, nothing is logged.

struct FailureCase {
  // Doubles as the generated test's name, so it has to be unique and made of letters and digits
  // only. The test body also compares it with "NoPanel".
  const char* name;
  // Runs when the request is already on disk, so it may delete or overwrite that file.
  std::function<void(UpdateHandoffTest&)> arrange;
  // The rejection text.
  std::function<::testing::Matcher<std::string>(const UpdateHandoffTest&)> text;
  std::optional<bool> package_read = false;  // the package was opened (for its digest); nothing: not watched
  bool helper_copied = false;   // the copy exists in staging
  bool helper_started = false;  // the stand-in ran
};

// Without this, GoogleTest would print the case as raw bytes in a failure message.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

::testing::Matcher<std::string> is(std::string_view text) { return ::testing::Eq(std::string(text)); }
// A text that ends in "：" followed by an operating-system error.
::testing::Matcher<std::string> prefixed(std::string_view prefix, std::string_view error_part) {
  // Only the beginning is anchored. The error part may stand anywhere after it, so wording between
  // the two goes unchecked.
  return ::testing::AllOf(StartsWith(std::string(prefix)), HasSubstr(std::string(error_part)));
}

// WithParamInterface adds GetParam() to the existing fixture, so the two tables and the plain
// TEST_F tests can share one SetUp.
class UpdateHandoffFailure : public UpdateHandoffTest, public ::testing::WithParamInterface<FailureCase> {
  // UpdateHandoffTest's SetUp and TearDown.
};

TEST_P(UpdateHandoffFailure, RejectsWithItsTextAndLeavesEverythingRunning) {
  const FailureCase& c = GetParam();
  write_request();
  c.arrange(*this);
  // Remembered rather than assumed false, because the ShellExiting case sets the flag before the
  // run; a failure must leave it as it found it.
  const bool exiting_before = state_.shell_exiting->load();

  const auto result = run();

  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), c.text(*this));
  // An empty optional skips the check; false demands that nobody opened the package.
  if (c.package_read) EXPECT_EQ(package_opened(), *c.package_read);
  // exists() is true for a folder too. That is why HelperCopyFails expects true: its folder stands
  // where the copy would go.
  EXPECT_EQ(fs::exists(helper_copy()), c.helper_copied);
  EXPECT_EQ(helper_started(), c.helper_started);
  EXPECT_EQ(state_.shell_exiting->load(), exiting_before);
  EXPECT_EQ(shutdowns_, 0);
  // That case empties the slot itself, so there is no panel left to find running. Building a
  // std::string makes this compare the text and not two pointers.
  if (c.name != std::string("NoPanel")) {
    ASSERT_NE(state_.panel_process->child, nullptr);
    EXPECT_TRUE(process_running(panel_pid_));
  }
  // read_file() also gives "" when the log does not exist.
  EXPECT_EQ(read_file(supervisor_log()), "") << "a failure logs nothing";
}

using T = UpdateHandoffTest;
// The flags show how far each hand-off gets: package_read turns true from the hash cases on,
// helper_copied from HelperCopyFails on, and helper_started from NoAcknowledgement on. Flags left
// out are false. A new case belongs where its flags fit this progression.
const std::vector<FailureCase> kFailures = {
    {"ShellExiting", [](T& t) { t.state_.shell_exiting->store(true); },
     [](const T&) { return is("桌面应用正在退出，不能重复提交更新。"); }},
    {"NoApplicationRoot",
     [](T& t) {
       // Takes away both the variable that points to the runtime folder and operator_desktop.py
       // inside it. The shell's own folder is not accepted in their place, as the expected text
       // says.
       t.env_.erase("KORVEL_RESOURCE_DIR");
       fs::remove(t.app_root() + "/operator_desktop.py");
     },
     [](const T& t) {
       return is("operator runtime not found near shell executable " + t.shell_exe() +
                 "; refusing to use shell directory as runtime");
     }},
    // An installation that a package manager owns is never swapped, whatever
    // the request says, and one whose owner cannot be told is left alone too.
    {"InstalledByDpkg",
     [](T& t) { write_file(t.app_root() + "/install_source.json", R"({"manager": "dpkg", "package": "tarnbo"})"); },
     [](const T&) {
       return is("此安装由软件包管理器 dpkg（软件包 tarnbo）管理，不能由更新助手替换。请下载新版本的 .deb "
                 "安装包，用系统的软件安装工具或 sudo apt install ./<安装包>.deb 安装。");
     }},
    {"InstalledByDpkgWithoutRequest",
     [](T& t) {
       // With the request gone, the answer is still the one about dpkg, so the install source is
       // judged before the request is read. The file names no package here, and the text then
       // leaves out the part in brackets.
       fs::remove(t.request_path());
       write_file(t.app_root() + "/install_source.json", R"({"manager": "dpkg"})");
     },
     [](const T&) { return StartsWith("此安装由软件包管理器 dpkg 管理，不能由更新助手替换。"); }},
    {"InstalledByAnotherManager",
     [](T& t) { write_file(t.app_root() + "/install_source.json", R"({"manager": "rpm", "package": "tarnbo"})"); },
     [](const T&) { return is("此安装由软件包管理器 rpm（软件包 tarnbo）管理，不能由更新助手替换。请用 rpm 安装新版本。"); }},
    {"InstallSourceNotJson", [](T& t) { write_file(t.app_root() + "/install_source.json", "{\"manager\":"); },
     [](const T& t) {
       return StartsWith("无法确认此安装的来源（" + t.app_root() + "/install_source.json: parse error at line 1");
     }},
    {"InstallSourceNamesNoManager",
     [](T& t) { write_file(t.app_root() + "/install_source.json", R"({"manager": 7, "package": "tarnbo"})"); },
     [](const T& t) {
       // A number is not a manager's name, so 7 is treated as no name at all, and an owner that
       // cannot be told blocks the update.
       return is("无法确认此安装的来源（" + t.app_root() +
                 "/install_source.json names no package manager），更新助手不会替换它。");
     }},
    {"InstallSourceIsAFolder", [](T& t) { fs::create_directories(t.app_root() + "/install_source.json"); },
     [](const T& t) { return StartsWith("无法确认此安装的来源（" + t.app_root() + "/install_source.json: "); }},
    {"RequestMissing", [](T& t) { fs::remove(t.request_path()); },
     [](const T&) { return prefixed("读取更新交接请求失败：", "No such file or directory (os error 2)"); }},
    {"RequestNotUtf8", [](T& t) { write_file(t.request_path(), "{\"status\":\"ready\xff\"}"); },
     [](const T&) { return is("读取更新交接请求失败：stream did not contain valid UTF-8"); }},
    {"RequestNotJson", [](T& t) { write_file(t.request_path(), "{\"status\":"); },
     [](const T&) { return StartsWith("解析更新交接请求失败：parse error at line 1, column "); }},
    {"RequestBomThenNotJson", [](T& t) { write_file(t.request_path(), "\xEF\xBB\xBF\xEF\xBB\xBFready"); },
     [](const T&) { return StartsWith("解析更新交接请求失败：parse error at line 1, column "); }},
    {"StatusCapitalised", [](T& t) { t.request_["status"] = "Ready"; t.write_request(); },
     [](const T&) { return is("更新包尚未准备完成。"); }},
    {"StatusUpperCase", [](T& t) { t.request_["status"] = "READY"; t.write_request(); },
     [](const T&) { return is("更新包尚未准备完成。"); }},
    {"StatusMissing", [](T& t) { t.request_.erase("status"); t.write_request(); },
     [](const T&) { return is("更新包尚未准备完成。"); }},
    {"RequestIsAnArray", [](T& t) { write_file(t.request_path(), "[" + t.request_.dump() + "]"); },
     [](const T&) { return is("更新包尚未准备完成。"); }},
    {"PackageLeavesStagingThroughDotDot",
     [](T& t) {
       // A good package really exists at the place outside staging, so only the location can be
       // the reason for the refusal.
       write_file(t.data() + "/tarnbo-0.1.37.tar.gz", kPackageBytes);
       t.request_["package_path"] = t.staging() + "/../tarnbo-0.1.37.tar.gz";
       t.write_request();
     },
     [](const T&) { return is("更新包路径不在受管 staging 目录内。"); }},
    {"PackageInSiblingStaging2",
     [](T& t) {
       // "staging2" begins with the same letters as "staging", so a plain comparison of text
       // prefixes would let this path through.
       write_file(t.data() + "/staging2/tarnbo-0.1.37.tar.gz", kPackageBytes);
       t.request_["package_path"] = t.data() + "/staging2/tarnbo-0.1.37.tar.gz";
       t.write_request();
     },
     [](const T&) { return is("更新包路径不在受管 staging 目录内。"); }},
    {"PackagePathMissing", [](T& t) { t.request_.erase("package_path"); t.write_request(); },
     [](const T&) { return is("更新包路径不在受管 staging 目录内。"); }},
    {"PackagePathNotAString", [](T& t) { t.request_["package_path"] = 12; t.write_request(); },
     [](const T&) { return is("更新包路径不在受管 staging 目录内。"); }},
    {"PackagePathRelative", [](T& t) { t.request_["package_path"] = "staging/tarnbo-0.1.37.tar.gz"; t.write_request(); },
     [](const T&) { return is("更新包路径不在受管 staging 目录内。"); }},
    {"PackageMissing", [](T& t) { fs::remove(t.package()); },
     [](const T& t) {
       return prefixed("读取已校验更新包失败：", "'" + t.package() + "': No such file or directory (os error 2)");
     }},
    {"SizeAsString", [](T& t) { t.request_["package_size"] = std::to_string(kPackageBytes.size()); t.write_request(); },
     [](const T&) { return is("更新包大小信息缺失。"); }},
    {"SizeAsFloat", [](T& t) { t.request_["package_size"] = double(kPackageBytes.size()); t.write_request(); },
     [](const T&) { return is("更新包大小信息缺失。"); }},
    {"SizeNegative", [](T& t) { t.request_["package_size"] = -1; t.write_request(); },
     [](const T&) { return is("更新包大小信息缺失。"); }},
    {"SizeMissing", [](T& t) { t.request_.erase("package_size"); t.write_request(); },
     [](const T&) { return is("更新包大小信息缺失。"); }},
    {"SizeMismatchIsFoundWithoutReadingThePackage",
     [](T& t) {
       // The request says 30 bytes where the package has 29, and the digest is wrong as well. The
       // size text must win and the package must stay unopened, which shows that the cheap check
       // comes before the digest.
       t.request_["package_size"] = kPackageBytes.size() + 1;
       t.request_["package_sha256"] = std::string(64, '0');
       t.write_request();
     },
     [](const T&) { return is("更新包大小校验失败。"); }},
    {"HashWrong", [](T& t) { t.request_["package_sha256"] = std::string(64, '0'); t.write_request(); },
     [](const T&) { return is("更新包 SHA256 校验失败。"); }, true},
    {"HashEmpty", [](T& t) { t.request_["package_sha256"] = ""; t.write_request(); },
     [](const T&) { return is("更新包 SHA256 校验失败。"); }, true},
    {"HashMissing", [](T& t) { t.request_.erase("package_sha256"); t.write_request(); },
     [](const T&) { return is("更新包 SHA256 校验失败。"); }, true},
    {"PackageUnreadable",
     [](T& t) {
       // Opens fine and reports size 0, but reading it fails with EIO.
       fs::remove(t.package());
       fs::create_symlink("/proc/self/mem", t.package());
       // Matches the size that the file reports, so the size check passes and the hand-off gets as
       // far as reading.
       t.request_["package_size"] = 0;
       t.write_request();
     },
     [](const T& t) { return is("cannot read '" + t.package() + "': Input/output error (os error 5)"); },
     std::nullopt},
    {"ExecutablePathUnknown",
     [](T& t) { t.exe_path_ = [] { return Result<std::string>(fail_os(ENOENT, "cannot read '/proc/self/exe'")); }; },
     [](const T&) { return is("cannot read '/proc/self/exe': No such file or directory (os error 2)"); }, true},
    {"NoInstallDirectory", [](T& t) { t.exe_path_ = [] { return Result<std::string>("korvel_operator"); }; },
     [](const T&) { return is("无法确定桌面应用安装目录。"); }, true},
    {"NoPanel",
     [](T& t) {
       (void)t.state_.panel_process->child->terminate();
       // The slot has to be empty here, not merely hold a process that has ended.
       t.state_.panel_process->child.reset();
     },
     [](const T&) { return is("当前没有可交接的 Panel 进程，已取消更新。"); }, true},
    {"HelperNotFound", [](T& t) { fs::remove(t.helper_source()); },
     [](const T&) { return is("找不到更新助手：linux_update_helper.sh was not found in packaged resources"); },
     true},
    {"HelperCopyFails", [](T& t) { fs::create_directories(t.helper_copy()); },
     [](const T& t) { return prefixed("复制更新助手失败：", "'" + t.helper_copy() + "': Is a directory"); },
     true, true},
    {"RequestWriteFails", [](T& t) { fs::create_directories(t.staging() + "/windows_update_request.tmp"); },
     [](const T& t) {
       // A folder blocks the temporary file through which the completed request is written. The
       // second matcher makes sure that the text is not one of the read failures, which begin with
       // that word.
       return ::testing::AllOf(HasSubstr("'" + t.staging() + "/windows_update_request.tmp': Is a directory"),
                               ::testing::Not(StartsWith("读取")));
     },
     true, true},
    {"HelperStartFails",
     [](T& t) {
       // Swaps in a program that does not exist and keeps the arguments and the detached setting,
       // so the error comes from a real failed start and not from an invented result.
       t.options_.start_helper = [](const ProcessSpec& spec) {
         ProcessSpec moved = ProcessSpec{};
         moved.program = "/nonexistent/sh";
         moved.arguments = spec.arguments;
         moved.detached = spec.detached;
         return start_child_process(moved);
       };
     },
     [](const T&) { return prefixed("启动更新助手失败：", "No such file or directory (os error 2)"); }, true,
     true},
    {"NoAcknowledgement", [](T& t) { t.set_helper(kSilentHelper); },
     [](const T&) { return is("等待更新助手就绪回执超时，更新已取消，应用未退出。"); }, true, true, true},
    {"AcknowledgementForAnotherRequest",
     [](T& t) { t.set_helper(acking_helper(R"({"status":"ready","request_id":"r-0"})")); },
     [](const T&) { return is("等待更新助手就绪回执超时，更新已取消，应用未退出。"); }, true, true, true},
    {"AcknowledgementNotReady",
     [](T& t) { t.set_helper(acking_helper(R"({"status":"installing","request_id":"r-1"})")); },
     [](const T&) { return is("等待更新助手就绪回执超时，更新已取消，应用未退出。"); }, true, true, true},
    {"LeftoverAcknowledgementIsDeletedFirst",
     [](T& t) {
       // The old file would match this request in both status and id, and the helper stays silent.
       // A timeout is therefore possible only if the leftover was removed before the waiting
       // began.
       write_file(t.ack_path(), R"({"status":"ready","request_id":"r-1"})");
       t.set_helper(kSilentHelper);
     },
     [](const T&) { return is("等待更新助手就绪回执超时，更新已取消，应用未退出。"); }, true, true, true},
    {"HelperExitsWithCode3", [](T& t) { t.set_helper(std::string(kRecordingPrologue) + "exit 3\n"); },
     [](const T& t) {
       return is("更新助手在就绪前已退出（退出码：3），更新未执行。诊断日志：" + t.data() +
                 "/logs/linux_update_helper.log");
     },
     true, true, true},
    {"HelperKilledBySignal", [](T& t) { t.set_helper(std::string(kRecordingPrologue) + "kill -9 $$\n"); },
     [](const T& t) {
       // A helper ended by a signal is reported the way a shell does it: 128 plus the signal
       // number, here 128 + 9 = 137.
       return is("更新助手在就绪前已退出（退出码：137），更新未执行。诊断日志：" + t.data() +
                 "/logs/linux_update_helper.log");
     },
     true, true, true},
    {"HelperCannotBeWatched",
     [](T& t) {
       // Somebody else reaps the helper: the shell can no longer ask about it.
       t.set_helper(std::string(kRecordingPrologue) + "exit 0\n");
       t.options_.start_helper = [](const ProcessSpec& spec) {
         auto child = start_child_process(spec);
         // A failed start is passed on untouched. Otherwise waitpid collects the exit status here,
         // so the hand-off's own question about the child meets ECHILD, which is error 10.
         if (child) {
           int status = 0;
           ::waitpid(static_cast<pid_t>(child->id()), &status, 0);
         }
         return child;
       };
     },
     [](const T&) { return prefixed("监测更新助手进程状态失败：", "No child processes (os error 10)"); }, true, true,
     true},
};

INSTANTIATE_TEST_SUITE_P(Table, UpdateHandoffFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateHandoffTest, AfterATimeoutTheHelperIsTerminatedAndTheAcknowledgementIsGone) {
  write_file(ack_path(), R"({"status":"ready","request_id":"r-1"})");
  set_helper(kSilentHelper);
  write_request();
  options_.ack_timeout = 500ms;
  ASSERT_FALSE(run().has_value());
  ASSERT_TRUE(helper_pid().has_value());
  // Termination may take a moment to show, hence the polling. A zombie counts as ended, so it does
  // not matter whether the helper has been reaped yet.
  EXPECT_TRUE(eventually([&] { return !process_running(*helper_pid()); }, 2s));
  // Neither the leftover written above nor a new file may remain, or a later attempt could meet a
  // stale answer.
  EXPECT_FALSE(fs::exists(ack_path()));
  // The completed request and the copy stay for the next attempt to overwrite.
  EXPECT_EQ(Json::parse(read_file(request_path()))["handoff_status"], "ready");
  EXPECT_TRUE(fs::exists(helper_copy()));
}

TEST_F(UpdateHandoffTest, AHelperThatExitedEarlyIsLeftAloneAndANewAttemptStartsOver) {
  set_helper(std::string(kRecordingPrologue) + "exit 3\n");
  write_request();
  ASSERT_FALSE(run().has_value());
  // The second run has to replace this text with the current helper. The request is not rewritten
  // in between, so that run also starts from a file the first attempt had already completed.
  write_file(helper_copy(), "stale copy\n");
  set_helper(acking_helper(R"({"status":"ready","request_id":"r-1"})"));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(read_file(helper_copy()), read_file(helper_source()));
}

TEST_F(UpdateHandoffTest, AFailedConfirmationLineRejectsAndLeavesTheHelperRunning) {
  // Appending to the log fails while the helper has already confirmed. The line is written before
  // the panel is stopped, so the failure can still be returned with the panel running and the
  // exiting flag unset.
  fs::create_directories(supervisor_log());  // a folder where the log file should be
  write_request();
  const auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("'" + supervisor_log() + "'"));
  ASSERT_TRUE(helper_pid().has_value());
  EXPECT_TRUE(process_running(*helper_pid()));
  EXPECT_EQ(shutdowns_, 0);
  EXPECT_FALSE(state_.shell_exiting->load());
  EXPECT_TRUE(process_running(panel_pid_));
}

TEST_F(UpdateHandoffTest, APanelThatDoesNotStopLeavesTheShellExitingAndEveryLaterCallFailsAtOnce) {
  // The panel does end, but the shutdown reports that it did not. The hand-off has to believe the
  // report and return an error.
  shutdown_result_ = false;
  write_request();
  const auto first = run();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "Panel 未能在限定时间内退出，更新助手已保留诊断日志。");
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_TRUE(state_.shell_exiting->load());
  EXPECT_EQ(state_.panel_process->child, nullptr);
  const auto lines = read_lines(supervisor_log());
  // Only the confirmation is logged; the line about completion belongs to a shutdown that
  // succeeded.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("] update helper confirmed ready with PID "));

  // The flag left by the first call stops this one at the outset, so the shutdown count stays at 1
  // and the shell does not start a second helper.
  const auto second = run();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "桌面应用正在退出，不能重复提交更新。");
  EXPECT_EQ(shutdowns_, 1);
}

// ---------------------------------------------------------------------------
// Hand-offs that go through.

struct SuccessCase {
  const char* name;
  // Runs after write_request(), as in the failure table, so a case that edits request_ has to
  // write it again.
  std::function<void(UpdateHandoffTest&)> arrange;
};

void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class UpdateHandoffSuccess : public UpdateHandoffTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(UpdateHandoffSuccess, HandsOverStopsThePanelAndLetsTheShellEnd) {
  write_request();
  GetParam().arrange(*this);
  // Read before run(), which rewrites the file. Starting at the first brace drops any byte-order
  // marks, so they do not reach this parse.
  const Json staged = Json::parse(testing::read_file(request_path()).substr(
      read_file(request_path()).find('{')));

  const auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error();

  // The request: the panel's fields as they were, then the eight the shell sets.
  const Json completed = Json::parse(read_file(request_path()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : completed.items()) keys.push_back(key);
  // The staged keys come first in their own order, followed by those of the eight that were
  // missing. With handoff_status and panel_pid already staged, these two stay in front and the
  // other six are appended. The comparison needs a Json that keeps insertion order.
  std::vector<std::string> expected_keys;
  for (const auto& [key, value] : staged.items()) expected_keys.push_back(key);
  for (const char* key : {"handoff_status", "shell_path", "install_dir", "shell_pid", "panel_pid", "helper_path",
                          "log_path", "handoff_at"}) {
    if (!staged.contains(key)) expected_keys.push_back(key);
  }
  EXPECT_EQ(keys, expected_keys);
  const std::vector<std::string> set_by_shell = {"handoff_status", "shell_path", "install_dir", "shell_pid",
                                                 "panel_pid",      "helper_path", "log_path",    "handoff_at"};
  // Fields that the shell does not own must come through with their values unchanged.
  for (const auto& [key, value] : staged.items()) {
    if (std::find(set_by_shell.begin(), set_by_shell.end(), key) == set_by_shell.end()) {
      EXPECT_EQ(completed[key], value) << key;
    }
  }
  EXPECT_EQ(completed["handoff_status"], "ready");
  EXPECT_EQ(completed["shell_path"], shell_exe());
  EXPECT_EQ(completed["install_dir"], install_dir());
  EXPECT_EQ(completed["shell_pid"], kShellPid);
  EXPECT_EQ(completed["panel_pid"], panel_pid_);
  EXPECT_EQ(completed["helper_path"], helper_copy());
  // This is the supervisor's log, not the linux_update_helper.log that the early-exit messages
  // point to.
  EXPECT_EQ(completed["log_path"], supervisor_log());
  // The time is taken during the run, so it can only be close to the present one, not equal to it.
  EXPECT_NEAR(completed["handoff_at"].get<double>(), get_timestamp(), 30.0);

  // The helper: the copy, run by /bin/sh with the request, on its own.
  EXPECT_EQ(read_file(helper_copy()), read_file(helper_source()));
  // The first line is $0: the shell was given the copy as its script, not the original in tools/.
  EXPECT_EQ(read_lines(helper_state() + "/helper.args"),
            (std::vector<std::string>{helper_copy(), "-RequestPath", request_path()}));
  EXPECT_EQ(read_lines(helper_state() + "/helper.fds"),
            (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  ASSERT_TRUE(helper_pid().has_value());
  // Field 6 of /proc/<pid>/stat is the session id. When it equals the process id, the helper leads
  // its own session and is not tied to the shell's.
  EXPECT_EQ(read_lines(helper_state() + "/helper.sid"), std::vector<std::string>{std::to_string(*helper_pid())})
      << "the helper leads a session of its own";
  // The helper inherits the working directory of the program that started it, here the test
  // program.
  EXPECT_EQ(read_lines(helper_state() + "/helper.cwd"), std::vector<std::string>{fs::current_path().string()});
  EXPECT_TRUE(process_running(*helper_pid())) << "the helper outlives the hand-off";

  // The panel was stopped, the shell is exiting, and the log tells the story.
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_TRUE(state_.shell_exiting->load());
  // The fixture's shutdown waits for the process, so no polling is needed here.
  EXPECT_FALSE(process_running(panel_pid_));
  const auto lines = read_lines(supervisor_log());
  ASSERT_EQ(lines.size(), 2u);
  // MatchesRegex has to match the whole line, so extra text before or after would fail too. The
  // stamp is a number with exactly three decimals.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\[[0-9]+\.[0-9]{3}\] update helper confirmed ready with PID )" +
                                                std::to_string(*helper_pid()) + "; beginning update-and-exit"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(R"(\[[0-9]+\.[0-9]{3}\] update-and-exit completed; exiting Tarnbo shell)"));
}

// Each case still has to end in the same completed hand-off, so the test body checks them all
// alike and the rows only vary the input.
const std::vector<SuccessCase> kSuccesses = {
    {"Plain", [](T&) {}},
    {"RequestWithByteOrderMarks", [](T& t) { t.write_request("\xEF\xBB\xBF\xEF\xBB\xBF"); }},
    {"PackagePathWithDotSegments",
     [](T& t) {
       t.request_["package_path"] = t.data() + "/./staging/./tarnbo-0.1.37.tar.gz";
       t.write_request();
     }},
    {"PackagePathThroughDotDotBackIntoStaging",
     [](T& t) {
       // The path leaves staging and comes back. It is judged by where it ends up, so ".." alone
       // is no reason to refuse it.
       t.request_["package_path"] = t.staging() + "/../staging/tarnbo-0.1.37.tar.gz";
       t.write_request();
     }},
    {"UpperCaseHash",
     [](T& t) {
       std::string upper(kPackageSha256);
       // toupper is undefined for negative values, which a plain char can hold, hence the cast to
       // unsigned char first.
       for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       t.request_["package_sha256"] = upper;
       t.write_request();
     }},
    {"RequestWithoutIdConfirmedByAnyReadyAcknowledgement",
     [](T& t) {
       // With no id in the request there is nothing to compare, so an acknowledgement with a
       // foreign id is enough as long as its status is ready.
       t.request_.erase("request_id");
       t.write_request();
       t.set_helper(acking_helper(R"({"status":"ready","request_id":"whatever"})"));
     }},
    {"HalfWrittenAcknowledgementIsReadAgain",
     [](T& t) {
       // For 0.3 s the file holds broken JSON, which at one look every 100 ms is seen about three
       // times. Text that does not parse has to count as not ready yet, not as a failure.
       t.set_helper(std::string(kRecordingPrologue) +
                    "printf '%s' '{\"status\":\"rea' > \"$ack\"\nsleep 0.3\n"
                    "printf '%s' '{\"status\":\"ready\",\"request_id\":\"r-1\"}' > \"$ack\"\nexec sleep 30\n");
     }},
    {"AcknowledgementWithByteOrderMark",
     [](T& t) { t.set_helper(acking_helper("\xEF\xBB\xBF{\"status\":\"ready\",\"request_id\":\"r-1\"}")); }},
    {"FieldsAlreadyPresentKeepTheirPlace",
     [](T& t) {
       // Both values are wrong on purpose: the hand-off has to overwrite "pending" and 1 and yet
       // leave the keys in first and second place. The loop then adds the other fields behind
       // them.
       Json reordered = {{"handoff_status", "pending"}, {"panel_pid", 1}};
       for (const auto& [key, value] : t.request_.items()) reordered[key] = value;
       t.request_ = reordered;
       t.write_request();
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, UpdateHandoffSuccess, ::testing::ValuesIn(kSuccesses),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The acknowledgement's time limit.

TEST_F(UpdateHandoffTest, LooksForTheAcknowledgementEveryHundredMillisecondsForTenSeconds) {
  set_helper(kSilentHelper);
  write_request();
  testing::FakeClock clock;
  // The hand-off measures and sleeps by this clock, so the counts below are exact and do not
  // depend on how busy the machine is.
  options_.clock = clock.clock();
  options_.ack_timeout = 10s;
  const auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "等待更新助手就绪回执超时，更新已取消，应用未退出。");
  // 100 sleeps of 100 ms make exactly the 10 s limit.
  EXPECT_EQ(clock.sleeps(), 100);
  EXPECT_EQ(clock.elapsed(), 10s);
}

TEST_F(UpdateHandoffTest, WaitsTheRealTenSecondsThenTerminatesTheHelper) {
  set_helper(kSilentHelper);
  write_request();
  // Fields that are not named fall back to their defaults, which brings back the real clock, the
  // real start of the helper and the default time limit. The right side is built in full before
  // the assignment, so reading options_ in it is fine.
  options_ = UpdateHandoffOptions{.host = options_.host,
                                  .shell_pid = kShellPid,
                                  .helper = &kLinuxUpdateHelper,
                                  .shutdown_panel = options_.shutdown_panel};
  ASSERT_EQ(options_.ack_timeout, 10s);
  const auto start = std::chrono::steady_clock::now();
  const auto result = run();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "等待更新助手就绪回执超时，更新已取消，应用未退出。");
  EXPECT_GE(took, 10.0);
  // The extra 1.5 s allow for starting and ending processes; a wait much beyond the limit still
  // fails.
  EXPECT_LT(took, 11.5);
  ASSERT_TRUE(helper_pid().has_value());
  EXPECT_TRUE(eventually([&] { return !process_running(*helper_pid()); }, 2s));
  // A timeout ends the helper only; the panel goes on running.
  EXPECT_TRUE(process_running(panel_pid_));
}

// ---------------------------------------------------------------------------
// Paths and the helper search.

TEST(UpdateHandoffPaths, LieUnderStagingAndLogs) {
  EXPECT_EQ(update_staging_dir("/d"), "/d/staging");
  EXPECT_EQ(update_request_path("/d"), "/d/staging/windows_update_request.json");
  EXPECT_EQ(update_ack_path("/d"), "/d/staging/windows_update_ack.json");
  // The name is built from a dot, the helper's base name, the shell's process id and the helper's
  // extension, so shells with different ids do not share a copy.
  EXPECT_EQ(update_helper_copy_path("/d", 31337, kLinuxUpdateHelper), "/d/staging/.linux_update_helper-31337.sh");
  EXPECT_EQ(update_helper_copy_path("/d", 7, kWindowsUpdateHelper), "/d/staging/.windows_update_helper-7.ps1");
  EXPECT_EQ(update_helper_log_path("/d", kLinuxUpdateHelper), "/d/logs/linux_update_helper.log");
  EXPECT_EQ(update_helper_log_path("/d", kWindowsUpdateHelper), "/d/logs/windows_update_helper.log");
  // Compares addresses: the function has to return this very object, not an equal one.
  EXPECT_EQ(&native_update_helper(), &kLinuxUpdateHelper);
}

struct SearchCase {
  const char* name;
  // "H" stands for the helper's file name, which the test fills in. Each entry needs a "/H",
  // because replacing at a position that was not found throws.
  std::vector<std::string> files;    // relative to the scratch folder; ending in '/' makes a folder
  std::string expected;              // relative path of the result, or "" for not found
};

// Six folders with three candidates each make at most 18 places to look at. Nearer folders win
// over farther ones, and within a folder the order is tools, scripts, resources/tools.
TEST(FindUpdateHelper, VisitsTheRootAndFiveAncestorsThreeCandidatesEach) {
  // The application root is a/b/c/d/e/f/root: root, f, e, d, c and b are visited; a is not.
  const std::string root = "a/b/c/d/e/f/root";
  const std::vector<SearchCase> cases = {
      {"tools of the root", {root + "/tools/H", root + "/scripts/H", root + "/resources/tools/H"}, root + "/tools/H"},
      {"scripts before resources", {root + "/scripts/H", root + "/resources/tools/H"}, root + "/scripts/H"},
      {"the root's candidates before the parent's", {"a/b/c/d/e/f/tools/H", root + "/resources/tools/H"},
       root + "/resources/tools/H"},
      {"grandparent's resources/tools", {"a/b/c/d/e/resources/tools/H"}, "a/b/c/d/e/resources/tools/H"},
      {"fifth ancestor", {"a/b/scripts/H"}, "a/b/scripts/H"},
      {"sixth ancestor is too far", {"a/tools/H"}, ""},
      {"folders named like the helper do not count", {root + "/tools/H/", "a/b/c/d/e/f/tools/H"}, "a/b/c/d/e/f/tools/H"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so files from one row cannot satisfy the next.
    ScratchDir tmp;
    // The root has to exist even in rows that put nothing below it.
    fs::create_directories(tmp / root);
    for (std::string file : c.files) {
      const auto at = file.find("/H");
      file.replace(at, 2, "/linux_update_helper.sh");
      // The replacement leaves a trailing '/' in place, so "tools/H/" becomes a folder that bears
      // the helper's name.
      if (file.ends_with('/')) {
        fs::create_directories(tmp / file);
      } else {
        write_file(tmp / file, "#!/bin/sh\n");
      }
    }
    auto found = find_linux_update_helper(tmp / root);
    if (c.expected.empty()) {
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_EQ(found.error().message, "linux_update_helper.sh was not found in packaged resources");
    } else {
      std::string expected = c.expected;
      expected.replace(expected.find("/H"), 2, "/linux_update_helper.sh");
      ASSERT_TRUE(found.has_value()) << found.error().message;
      EXPECT_EQ(*found, tmp / expected);
    }
  }
}

TEST(FindUpdateHelper, WindowsHelperBySameRulesAndALinkToAFileCounts) {
  ScratchDir tmp;
  fs::create_directories(tmp / "root");
  EXPECT_EQ(find_windows_update_helper(tmp / "root").error().message,
            "windows_update_helper.ps1 was not found in packaged resources");
  write_file(tmp / "shipped.ps1", "param([string]$RequestPath)\n");
  fs::create_directories(tmp / "resources/tools");
  // The link lies beside "root", in its parent's resources/tools, so it is found one step up. The
  // search returns the link's own path, not that of the file behind it.
  fs::create_symlink(tmp / "shipped.ps1", tmp / "resources/tools/windows_update_helper.ps1");
  EXPECT_EQ(find_windows_update_helper(tmp / "root").value(), tmp / "resources/tools/windows_update_helper.ps1");
}

TEST(FindUpdateHelper, StopsAtTheFileSystemRoot) {
  // "/" has no ancestors to climb to, so the search has to end early with an error. This expects
  // that the machine has no such helper in /tools, /scripts or /resources/tools.
  EXPECT_FALSE(find_update_helper("/", kLinuxUpdateHelper).has_value());
}

}  // namespace
}  // namespace korvel
