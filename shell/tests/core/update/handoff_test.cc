// The hand-off's documents and start descriptions, without files or
// processes: what the shell reads from the request and the acknowledgement,
// what it adds to the request, and how each platform's helper is started.
#include "korvel/update/handoff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvel {
namespace {

// Goes through text so that each case hands the code under test the same value types a real
// document would give, such as 1024 as an integer and 1024.0 as a float.
Json parse(std::string_view text) { return Json::parse(text); }

// One row of input and the result expected from it. Rows are filled by position, so a reordered or
// inserted field shifts the meaning of the later values in each row.
struct RequestCase {
  const char* name;
  const char* json;
  bool ready;
  std::string package_path;
  // Empty means no usable size was given, which is kept apart from a real size of 0.
  std::optional<std::uint64_t> package_size;
  std::string package_sha256;
  std::string request_id;
};

TEST(HandoffRequestFields, AreReadByTypeAndMissingOnesCountAsEmpty) {
  // Readiness depends on the exact string "ready" at the top level of an object, and a bad size or
  // path does not undo it. A size counts only as a non-negative integer: "1024", 1024.0 and -1 all
  // read as absent, while 18446744073709551615, the largest 64-bit unsigned value, must survive
  // without rounding.
  const std::vector<RequestCase> cases = {
      {"complete", R"({"status":"ready","package_path":"/d/staging/p.tar.gz","package_size":1024,"package_sha256":"AB","request_id":"r-1"})",
       true, "/d/staging/p.tar.gz", 1024, "AB", "r-1"},
      {"status Ready", R"({"status":"Ready","package_size":1})", false, "", 1, "", ""},
      {"status READY", R"({"status":"READY"})", false, "", std::nullopt, "", ""},
      {"status not a string", R"({"status":true})", false, "", std::nullopt, "", ""},
      {"array", R"([{"status":"ready"}])", false, "", std::nullopt, "", ""},
      {"size as string", R"({"status":"ready","package_size":"1024"})", true, "", std::nullopt, "", ""},
      {"size as 1024.0", R"({"status":"ready","package_size":1024.0})", true, "", std::nullopt, "", ""},
      {"negative size", R"({"status":"ready","package_size":-1})", true, "", std::nullopt, "", ""},
      {"size zero", R"({"status":"ready","package_size":0})", true, "", 0, "", ""},
      {"largest size", R"({"status":"ready","package_size":18446744073709551615})", true, "", 18446744073709551615ull,
       "", ""},
      {"fields of other types", R"({"status":"ready","package_path":7,"package_sha256":null,"request_id":["r"]})",
       true, "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // The EXPECT checks carry on after a failure, so the trace is what ties a message to its row.
    SCOPED_TRACE(c.name);
    const HandoffRequest request = read_handoff_request(parse(c.json));
    EXPECT_EQ(request.ready, c.ready);
    EXPECT_EQ(request.package_path, c.package_path);
    // Compares optionals, so an absent size does not match 0.
    EXPECT_EQ(request.package_size, c.package_size);
    EXPECT_EQ(request.package_sha256, c.package_sha256);
    EXPECT_EQ(request.request_id, c.request_id);
  }
}

// The two process ids differ so that swapping them would show. The time ends in .25, which a
// double holds exactly, so it prints back as 1718000000.25 with no rounding digits.
HandoffCompletion sample_completion() {
  return HandoffCompletion{.shell_path = "/opt/tarnbo/korvel_operator",
                           .install_dir = "/opt/tarnbo",
                           .shell_pid = 4242,
                           .panel_pid = 4343,
                           .helper_path = "/d/staging/.linux_update_helper-4242.sh",
                           .log_path = "/d/logs/supervisor.log",
                           .handoff_at = 1718000000.25};
}

// Compares the whole serialized text, which pins key order as well as values. The nested "b"
// before "a" would come out reversed if keys were sorted.
TEST(CompleteHandoffRequest, AppendsTheEightFieldsAfterThePanelsOwn) {
  Json request = parse(R"({"status":"ready","request_id":"r-1","extra":{"b":1,"a":2}})");
  complete_handoff_request(request, sample_completion());
  EXPECT_EQ(request.dump(),
            R"({"status":"ready","request_id":"r-1","extra":{"b":1,"a":2},"handoff_status":"ready",)"
            R"("shell_path":"/opt/tarnbo/korvel_operator","install_dir":"/opt/tarnbo","shell_pid":4242,)"
            R"("panel_pid":4343,"helper_path":"/d/staging/.linux_update_helper-4242.sh",)"
            R"("log_path":"/d/logs/supervisor.log","handoff_at":1718000000.25})");
}

// Three of the eight keys are already there and are overwritten in place; the other five follow at
// the end in their usual order. "status" is not one of the eight and stays put.
TEST(CompleteHandoffRequest, FieldsAlreadyPresentKeepTheirPlace) {
  Json request = parse(R"({"panel_pid":1,"status":"ready","handoff_status":"pending","shell_pid":"x"})");
  complete_handoff_request(request, sample_completion());
  std::vector<std::string> keys;
  for (const auto& [key, value] : request.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"panel_pid", "status", "handoff_status", "shell_pid", "shell_path",
                                            "install_dir", "helper_path", "log_path", "handoff_at"}));
  EXPECT_EQ(request["panel_pid"], 4343);
  EXPECT_EQ(request["handoff_status"], "ready");
  // The old value was the string "x", so overwriting replaces the type too.
  EXPECT_EQ(request["shell_pid"], 4242);
}

TEST(CompleteHandoffRequest, NonFiniteTimeIsNullAndIllFormedPathBytesBecomeReplacementCharacters) {
  Json request = Json::object();
  HandoffCompletion completion = sample_completion();
  // JSON has no way to write NaN, so the field stays present but holds null.
  completion.handoff_at = std::numeric_limits<double>::quiet_NaN();
  // The byte 0xFF can never occur in well-formed UTF-8, so this path cannot be stored as it is.
  completion.install_dir = "/opt/t\xff" "rnbo";
  complete_handoff_request(request, completion);
  EXPECT_TRUE(request["handoff_at"].is_null());
  // The single bad byte becomes one U+FFFD, which is EF BF BD in UTF-8, and the text around it is
  // kept. The escape ends before "r" because that is not a hex digit.
  EXPECT_EQ(request["install_dir"], "/opt/t\xEF\xBF\xBDrnbo");
}

// Both the status and the request id must match exactly, including case. An empty expected id
// drops the id comparison, so any id or none will do, but the status must still be "ready".
TEST(Acknowledgement, ConfirmsOnlyReadyForTheSameRequest) {
  struct Case {
    const char* ack;
    const char* request_id;
    bool confirms;
  };
  // The numeric id 1 does not match "1", because ids are compared as strings without conversion.
  // Extra fields such as helper_pid do not matter.
  const std::vector<Case> cases = {
      {R"({"status":"ready","request_id":"r-1"})", "r-1", true},
      {R"({"status":"ready","request_id":"r-1","helper_pid":9})", "r-1", true},
      {R"({"status":"ready","request_id":"r-2"})", "r-1", false},
      {R"({"status":"ready","request_id":"R-1"})", "r-1", false},
      {R"({"status":"ready"})", "r-1", false},
      {R"({"status":"ready","request_id":1})", "1", false},
      {R"({"status":"Ready","request_id":"r-1"})", "r-1", false},
      {R"({"status":"installing","request_id":"r-1"})", "r-1", false},
      {R"({"status":"ready","request_id":"anything"})", "", true},
      {R"({"status":"ready"})", "", true},
      {R"({"status":"waiting"})", "", false},
      {R"(["ready"])", "", false},
      {R"("ready")", "", false},
  };
  for (const auto& c : cases) {
    // These rows have no name, so the inputs themselves label a failure.
    SCOPED_TRACE(std::string(c.ack) + " for request '" + c.request_id + "'");
    EXPECT_EQ(acknowledgement_confirms(parse(c.ack), c.request_id), c.confirms);
  }
}

// Argument order matters here: PowerShell passes whatever follows the -File path to the script, so
// its own switches must come first and -RequestPath after.
TEST(UpdateHelperStart, WindowsRunsTheCopyThroughPowerShellDetached) {
  const ProcessSpec spec = windows_update_helper_spec(R"(C:\Users\u\AppData\Roaming\KorvelTendly\staging\.windows_update_helper-7.ps1)",
                                                      R"(C:\Users\u\AppData\Roaming\KorvelTendly\staging\windows_update_request.json)");
  EXPECT_EQ(spec.program, "powershell.exe");
  // The list starts with the first real argument; the program name is not repeated in it.
  EXPECT_EQ(spec.arguments,
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-WindowStyle", "Hidden", "-File",
                                      R"(C:\Users\u\AppData\Roaming\KorvelTendly\staging\.windows_update_helper-7.ps1)",
                                      "-RequestPath",
                                      R"(C:\Users\u\AppData\Roaming\KorvelTendly\staging\windows_update_request.json)"}));
  EXPECT_TRUE(spec.detached);
  EXPECT_FALSE(spec.working_dir.has_value());
  EXPECT_TRUE(spec.extra_env.empty());
  EXPECT_FALSE(spec.stdout_handle.valid());
  EXPECT_FALSE(spec.stderr_handle.valid());
}

// The shell takes its first operand as the script to run and passes on the rest, so the script
// sees -RequestPath as $1 and the request file as $2. Started this way, the copy needs no execute
// permission.
TEST(UpdateHelperStart, LinuxRunsTheCopyThroughBinShDetached) {
  const ProcessSpec spec = linux_update_helper_spec("/d/staging/.linux_update_helper-7.sh",
                                                    "/d/staging/windows_update_request.json");
  EXPECT_EQ(spec.program, "/bin/sh");
  EXPECT_EQ(spec.arguments, (std::vector<std::string>{"/d/staging/.linux_update_helper-7.sh", "-RequestPath",
                                                      "/d/staging/windows_update_request.json"}));
  EXPECT_TRUE(spec.detached);
  EXPECT_FALSE(spec.working_dir.has_value());
  EXPECT_TRUE(spec.extra_env.empty());
}

TEST(UpdateHelperKinds, NameTheScriptTheCopyAndTheLog) {
  EXPECT_EQ(kWindowsUpdateHelper.script_name, "windows_update_helper.ps1");
  EXPECT_EQ(kWindowsUpdateHelper.log_name, "windows_update_helper.log");
  EXPECT_EQ(kLinuxUpdateHelper.script_name, "linux_update_helper.sh");
  EXPECT_EQ(kLinuxUpdateHelper.log_name, "linux_update_helper.log");
}

// The helper kind selects the opening words of the message, and the log path is inserted
// unchanged. The code 3221225477 is above the signed 32-bit maximum of 2147483647, so it has to be
// printed as unsigned; as a signed number it would read -1073741819.
TEST(HelperExitedEarly, NamesTheExitCodeInDecimalAndTheHelpersLog) {
  EXPECT_EQ(handoff_text::helper_exited_early(kLinuxUpdateHelper, 3, "/d/logs/linux_update_helper.log"),
            "更新助手在就绪前已退出（退出码：3），更新未执行。诊断日志：/d/logs/linux_update_helper.log");
  EXPECT_EQ(handoff_text::helper_exited_early(kWindowsUpdateHelper, 3221225477u,
                                              R"(C:\d\logs\windows_update_helper.log)"),
            "Windows 更新助手在就绪前已退出（退出码：3221225477），更新未执行。诊断日志：C:\\d\\logs\\windows_update_helper.log");
}

// A signal is mapped as shells do it, 128 + 9 = 137, so one number covers both kinds of exit.
// Plain exit codes pass through at full 32-bit width and are not cut to 8 bits.
TEST(ReportedExitCode, IsTheCodeOrOneHundredTwentyEightPlusTheSignal) {
  EXPECT_EQ(reported_exit_code({ExitStatus::Kind::exit_code, 3}), 3u);
  EXPECT_EQ(reported_exit_code({ExitStatus::Kind::exit_code, 0xC0000005u}), 0xC0000005u);
  EXPECT_EQ(reported_exit_code({ExitStatus::Kind::signal, 9}), 137u);
}

}  // namespace
}  // namespace korvel
