// The health gate on the headless window against real TCP servers on
// 127.0.0.1: what the page is told, what the supervisor log gets, and when the
// panel opener and the login verification start.
#include "panel_health_gate.h"

#include <gtest/gtest.h>

#include <map>

#include "loopback_server.h"
#include "bare_window_fixture.h"
#include "desktop_login_verification.h"
#include "korvel/state/state_files.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using korvel::testing::LoopbackServer;
using korvel::testing::ServerReply;
using korvel::testing::bare_app;
using korvel::testing::env_with;

// This response has no Content-Length, so under HTTP/1.1 its body ends where the server closes the
// connection.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}";
const std::string kUnavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

// run_panel_health_gate() returns its outcome to the caller, while the panel opener and the login
// verification go on afterwards in threads. Tests therefore check the outcome at once but wait for
// a number of scripts before they compare the list.
class HealthGateTest : public korvel::testing::BareWindowTest {
 protected:
  // Short pauses, so that a test takes milliseconds; the probe's own read
  // time-out stays at its real value.
  HealthGateOptions fast_options(std::uint16_t port) {
    HealthGateOptions options;
    options.panel = {"127.0.0.1", port};
    options.deadline = 2s;
    options.pause = 20ms;
    // Three evaluations 5 ms apart, in place of the 24 at a quarter of a second that
    // open_panel_reliably() makes by default.
    options.opener = {3, 5ms};
    options.login_delay = 10ms;
    // An empty environment keeps the login verification off, whatever variables the test machine
    // has set.
    options.env = env_with({});
    return options;
  }

  std::vector<std::string> scripts() const { return app_->scripts("main"); }
  bool wait_for_scripts(std::size_t count) const { return app_->wait_for_scripts("main", count, 5s); }
  std::string data() const { return data_root().string(); }
  std::string log_file() const { return log_path().string(); }
};

TEST_F(HealthGateTest, PanelHealthyAtTheThirdAttemptOpensThePanel) {
  // Connections are counted from 1: attempts 1 and 2 get a 503 and attempt 3 gets the 200 that
  // ends the gate.
  LoopbackServer panel([](int n) { return ServerReply::answer(n < 3 ? kUnavailable : kOk); });
  const auto options = fast_options(panel.port());

  EXPECT_EQ(run_panel_health_gate(window_, user_data_layout(data()), options), HealthGateOutcome::passed);
  // Three status scripts, one for each attempt, and the opener's three evaluations make six.
  ASSERT_TRUE(wait_for_scripts(6));
  // Waits ten times the opener's 5 ms pause, so that a surplus evaluation would be in the list
  // compared below.
  std::this_thread::sleep_for(50ms);  // the opener has ended

  const std::string open = panel_open_script();
  EXPECT_EQ(open, "window.__korvelStartupOpenPanel && window.__korvelStartupOpenPanel('http://127.0.0.1:8765/');");
  EXPECT_EQ(scripts(), (std::vector<std::string>{
                           startup_status_script("正在等待本地后台服务就绪... 第 1 次检查"),
                           startup_status_script("正在等待本地后台服务就绪... 第 2 次检查"),
                           startup_status_script("正在等待本地后台服务就绪... 第 3 次检查"),
                           open, open, open}));
  EXPECT_EQ(panel.connections(), 3);
  for (const auto& request : panel.requests()) EXPECT_EQ(request, kHealthProbeRequest);
  EXPECT_TRUE(log_text().ends_with("] panel health check passed\n")) << log_text();
}

TEST_F(HealthGateTest, PanelOpenerEvaluatesTwentyFourTimesAQuarterSecondApart) {
  const auto started = std::chrono::steady_clock::now();
  open_panel_reliably(window_);
  ASSERT_TRUE(app_->wait_for_scripts("main", 24, 10s));
  const auto took = std::chrono::steady_clock::now() - started;
  // Longer than one 250 ms pause, so a 25th evaluation would show up in the comparison.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(scripts(), std::vector<std::string>(24, panel_open_script()));
  // 24 evaluations have 23 pauses between them: 23 * 250 ms = 5.75 s, which also fits within the
  // 10 s wait above.
  EXPECT_GE(took, 23 * 250ms);
}

TEST_F(HealthGateTest, FailedHeartbeatEndsTheGateAtTheFirstFailedAttempt) {
  // The heartbeat must be on disk before the gate runs, because the gate is expected to find it
  // after its very first failed attempt.
  ASSERT_TRUE(write_supervisor_heartbeat(data(), runtime_dir().string(), std::nullopt, "failed"));
  auto options = fast_options(korvel::testing::unused_loopback_port());
  // With a deadline this long, returning in under 5 s can only be due to the failed heartbeat and
  // not to a time-out.
  options.deadline = 45s;

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_panel_health_gate(window_, user_data_layout(data()), options), HealthGateOutcome::supervisor_failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  EXPECT_EQ(scripts(), (std::vector<std::string>{
                           startup_status_script("正在等待本地后台服务就绪... 第 1 次检查"),
                           startup_error_script("Panel 后台启动失败；Supervisor heartbeat 已进入 failed 状态。", log_file()),
                       }));
  EXPECT_TRUE(log_text().ends_with("] Panel 后台启动失败；Supervisor heartbeat 已进入 failed 状态。\n")) << log_text();
}

TEST_F(HealthGateTest, MissingOrInvalidHeartbeatDoesNotStopTheGateBeforeTheDeadline) {
  struct Case {
    const char* name;
    std::optional<std::string> heartbeat;
  };
  // The second case does contain the word failed, but its closing brace is missing: a heartbeat
  // that cannot be parsed must count as no news, not as a failure. The third is valid and simply
  // not failed.
  const Case cases[] = {
      {"missing", std::nullopt},
      {"invalid JSON", "{\"status\":\"failed\""},
      {"running", "{\"status\":\"running\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the heartbeat and the log of the previous case, so that the log check at the end of
    // the loop sees this case's line.
    std::filesystem::remove_all(data_root());
    if (c.heartbeat) {
      std::filesystem::create_directories(heartbeat_path().parent_path());
      std::ofstream(heartbeat_path()) << *c.heartbeat;
    }
    // The headless application keeps the scripts it was given, so each case needs a fresh one for
    // its counts to start at zero.
    auto app = bare_app();
    auto window = app->get_window("main");
    LoopbackServer panel([](int) { return ServerReply::answer(kUnavailable); });
    auto options = fast_options(panel.port());
    options.deadline = 300ms;
    options.pause = 50ms;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_panel_health_gate(window, user_data_layout(data()), options), HealthGateOutcome::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    const auto evaluated = app->scripts("main");
    ASSERT_GE(evaluated.size(), 4u);  // at least three attempts, then the error
    // The bound i + 1 leaves out the last script, which is the error. Index 0 belongs to attempt
    // 1, hence the + 1 in the expected text.
    for (std::size_t i = 0; i + 1 < evaluated.size(); ++i) {
      EXPECT_EQ(evaluated[i], startup_status_script(health_attempt_status(static_cast<int>(i) + 1)));
    }
    // The 45 seconds are fixed wording: this run had a deadline of 300 ms.
    EXPECT_EQ(evaluated.back(), startup_error_script("Panel 后台启动超时；45 秒内健康检查未通过。", log_file()));
    // Every script except the final error stands for one attempt, and an attempt makes one
    // connection.
    EXPECT_EQ(panel.connections(), static_cast<int>(evaluated.size()) - 1);
    EXPECT_TRUE(log_text().ends_with("] Panel 后台启动超时；45 秒内健康检查未通过。\n")) << log_text();
  }
}

TEST_F(HealthGateTest, FailedAttemptsAreSevenHundredMillisecondsApart) {
  HealthGateOptions options;  // the real pause and read time-out
  options.panel = {"127.0.0.1", korvel::testing::unused_loopback_port()};
  options.deadline = 2s;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_panel_health_gate(window_, user_data_layout(data()), options), HealthGateOutcome::timed_out);
  const auto took = std::chrono::steady_clock::now() - started;
  // Refused at once at 0, 0.7, 1.4 and 2.1 s; the deadline is seen after the fourth.
  EXPECT_EQ(scripts().size(), 5u);
  // Three pauses of 700 ms give the lower bound of 2100 ms. A fifth attempt could not start before
  // 2800 ms, so the upper bound of 2700 ms also rules that out.
  EXPECT_GE(took, 2100ms);
  EXPECT_LT(took, 2700ms);
}

TEST_F(HealthGateTest, DeadlineIsTestedOnlyAfterAnAttemptEnds) {
  // Every attempt waits out the read time-out; none is cut short by the deadline.
  LoopbackServer panel([](int) { return ServerReply::silence(); });
  auto options = fast_options(panel.port());
  options.deadline = 100ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_panel_health_gate(window_, user_data_layout(data()), options), HealthGateOutcome::timed_out);
  // Far beyond the 100 ms deadline: the first attempt ran to its end, and the deadline then
  // prevented a second. The two scripts are its status and the error.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 790ms);
  EXPECT_EQ(panel.connections(), 1);
  EXPECT_EQ(scripts().size(), 2u);
}

TEST_F(HealthGateTest, LoginVerificationSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Exactly "1", "yes" and "true" switch it on. Case and surrounding blanks count, so "TRUE" and "
  // 1" are off, and a byte that is not valid UTF-8 is simply another non-match.
  const Case cases[] = {
      {"1", true},      {"yes", true},   {"true", true},   {std::nullopt, false}, {"", false},
      {"TRUE", false},  {"True", false}, {"on", false},    {"YES", false},        {"0", false},
      {" 1", false},    {"true ", false}, {"false", false}, {"\xff", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> variables;
    // A case without a value leaves the variable out of the map, which is a different input from
    // the empty string although both mean off.
    if (c.value) variables.emplace("KORVEL_DESKTOP_LOGIN_VERIFY", *c.value);
    EXPECT_EQ(desktop_login_verification_requested(env_with(variables)), c.on) << c.value.value_or("(unset)");
  }
}

TEST_F(HealthGateTest, PassStartsTheLoginVerificationAfterTheOpenerWhenSwitchedOn) {
  std::filesystem::create_directories(data_root());
  // The login verification takes the address and the key for its script from this file in the
  // user-data root.
  std::ofstream(data_root() / ".env") << "ADMIN_LOGIN_EMAIL=owner@shop.example\nADMIN_MASTER_KEY=k3y\n";
  // "TRUE" is the counter-check: the same run with the switch off must end after the opener.
  for (const char* value : {"true", "TRUE"}) {
    SCOPED_TRACE(value);
    auto app = bare_app();
    auto window = app->get_window("main");
    LoopbackServer panel([](int) { return ServerReply::answer(kOk); });
    auto options = fast_options(panel.port());
    options.env = env_with({{"KORVEL_DESKTOP_LOGIN_VERIFY", value}});
    // The opener's turns fall at about 0, 5 and 10 ms, so the 10 ms of fast_options() could put
    // the login script among them; 80 ms keeps it last.
    options.login_delay = 80ms;  // after the opener's three turns

    EXPECT_EQ(run_panel_health_gate(window, user_data_layout(data()), options), HealthGateOutcome::passed);
    const bool on = std::string(value) == "true";
    ASSERT_TRUE(app->wait_for_scripts("main", on ? 5 : 4, 5s));
    // Also covers the case that is off: 100 ms is longer than the 80 ms login delay, so a
    // verification started by mistake would have added its script by now.
    std::this_thread::sleep_for(100ms);  // the threads have ended

    std::vector<std::string> expected{startup_status_script(health_attempt_status(1)), panel_open_script(),
                                      panel_open_script(), panel_open_script()};
    if (on) expected.push_back(desktop_login_script("owner@shop.example", "k3y"));
    EXPECT_EQ(app->scripts("main"), expected);
  }
}

}  // namespace
}  // namespace korvel
