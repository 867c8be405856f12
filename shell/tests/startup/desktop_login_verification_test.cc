// The login verification thread's side on the headless window: what it reads,
// what it hands to the window, what it logs. The script itself runs in real
// Chromium against the real panel (tests/browser/desktop_login.test.mjs).
#include "desktop_login_verification.h"

#include <gtest/gtest.h>

#include "bare_window_fixture.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using korvel::testing::env_with;

class LoginVerificationTest : public korvel::testing::BareWindowTest {
 protected:
  void write_settings(std::string_view text) { std::ofstream(data_root() / ".env", std::ios::binary) << text; }
  void verify(const HostEnv& env = env_with({})) { verify_desktop_login(*window_, data_root().string(), env); }
};

TEST_F(LoginVerificationTest, ScriptCarriesTheCredentialsAsJsonStringsAndThePanelOrigin) {
  const std::string script = desktop_login_script("admin@tarnbo.local", "p\"a\\s's</script>\n密");
  EXPECT_TRUE(script.starts_with("(")) << script;
  EXPECT_TRUE(script.ends_with(R"()("admin@tarnbo.local", "p\"a\\s's</script>\n密", "http://127.0.0.1:8765");)"))
      << script;
  EXPECT_NE(script.find("async (email, password, panelOrigin) =>"), std::string::npos);
  EXPECT_NE(script.find("\"DESKTOP_LOGIN_VERIFY_FAILED\""), std::string::npos);
}

TEST_F(LoginVerificationTest, EvaluatesTheLoginScriptWithTheSettingsOfTheFile) {
  write_settings("# panel settings\r\nADMIN_LOGIN_EMAIL = owner@shop.example\r\nADMIN_MASTER_KEY = \"k 3y\"\r\n");
  verify();
  EXPECT_EQ(app_->scripts("main"), std::vector<std::string>{desktop_login_script("owner@shop.example", "k 3y")});
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(LoginVerificationTest, EmptyKeyCountsAndIsTried) {
  write_settings("ADMIN_MASTER_KEY=\n");
  verify();
  EXPECT_EQ(app_->scripts("main"), std::vector<std::string>{desktop_login_script("admin@tarnbo.local", "")});
}

TEST_F(LoginVerificationTest, MissingKeyIsLoggedAndNoScriptRuns) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // nothing: no file
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"no such setting", "ADMIN_LOGIN_EMAIL=admin@tarnbo.local\n"},
      {"commented out", "#ADMIN_MASTER_KEY=k\n"},
      {"name without =", "ADMIN_MASTER_KEY\n"},
      {"not UTF-8", "ADMIN_MASTER_KEY=k\nNOTE=caf\xe9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data_root() / ".env");
    std::filesystem::remove(log_path());
    if (c.settings) write_settings(*c.settings);
    verify();
    EXPECT_TRUE(app_->scripts("main").empty());
    EXPECT_TRUE(log_text().ends_with("] desktop login verification failed: ADMIN_MASTER_KEY missing\n")) << log_text();
    EXPECT_EQ(std::ranges::count(log_text(), '\n'), 1);
  }
}

TEST_F(LoginVerificationTest, RefusedScriptIsLoggedWithTheWindowsError) {
  write_settings("ADMIN_MASTER_KEY=k\n");
  window_->destroy();
  verify();
  EXPECT_TRUE(log_text().ends_with("] desktop login verification eval failed: window is destroyed\n")) << log_text();
  EXPECT_EQ(log_text().find("ADMIN_MASTER_KEY"), std::string::npos);
}

TEST_F(LoginVerificationTest, LoginNameIsTheSettingThePanelUsesForItsAdministrator) {
  struct Case {
    const char* name;
    const char* settings;
    std::map<std::string, std::string, std::less<>> environment;
    const char* email;
  };
  const Case cases[] = {
      {"default", "ADMIN_MASTER_KEY=k\n", {}, "admin@tarnbo.local"},
      {"from the file", "ADMIN_LOGIN_EMAIL=\"owner@shop.example\"\n", {}, "owner@shop.example"},
      {"file over environment", "ADMIN_LOGIN_EMAIL=owner@shop.example\n",
       {{"ADMIN_LOGIN_EMAIL", "env@shop.example"}}, "owner@shop.example"},
      {"environment when the file has none", "ADMIN_MASTER_KEY=k\n",
       {{"ADMIN_LOGIN_EMAIL", " env@shop.example "}}, "env@shop.example"},
      {"blank in the file means the default", "ADMIN_LOGIN_EMAIL=\n",
       {{"ADMIN_LOGIN_EMAIL", "env@shop.example"}}, "admin@tarnbo.local"},
      {"blank in the environment means the default", "", {{"ADMIN_LOGIN_EMAIL", "  "}}, "admin@tarnbo.local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admin_login_email(c.settings, env_with(c.environment)), c.email) << c.name;
  }
}

TEST_F(LoginVerificationTest, ScheduledVerificationWaitsItsDelayThenRunsOnce) {
  write_settings("ADMIN_MASTER_KEY=k\n");
  const auto started = std::chrono::steady_clock::now();
  schedule_desktop_login_verification(window_, data_root().string());
  ASSERT_TRUE(app_->wait_for_scripts("main", 1, 5s));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 1800ms);
  EXPECT_LT(waited, 4s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app_->scripts("main").size(), 1u);
}

}  // namespace
}  // namespace korvel
