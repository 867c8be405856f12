// The login verification thread's side on the headless window: what it reads,
// what it hands to the window, what it logs. The script itself runs in real
// Chromium against the real panel (tests/browser/desktop_login.test.mjs).
#include "desktop_login_verification.h"

#include <gtest/gtest.h>

#include "../core/loopback_server.h"
#include "bare_window_fixture.h"
#include "korvel/health/panel_identity.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using korvel::testing::env_with;
using korvel::testing::LoopbackServer;
using korvel::testing::ServerReply;

// Shared by the settings file and panel_, so that the proof the panel computes matches the one
// expected for this root.
constexpr std::string_view kIdentitySecret = "identity-secret-of-this-root";

// The nonce of an identity probe's request line, "" for any other request.
std::string nonce_of(const std::string& request) {
  const std::string marker = "GET /api/runtime/startup-health?nonce=";
  if (!request.starts_with(marker)) return "";
  // The nonce runs up to the space that ends the request target, so "...?nonce=ab12 HTTP/1.1"
  // gives "ab12".
  return request.substr(marker.size(), request.find(' ', marker.size()) - marker.size());
}

ServerReply json_answer(const std::string& body) {
  return ServerReply::answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// A panel that proves its identity with `secret`.
std::function<ServerReply(int, const std::string&)> panel_with_secret(std::string secret) {
  return [secret = std::move(secret)](int, const std::string& request) {
    // If no proof can be computed the answer still goes out, with an empty proof string.
    auto proof = panel_identity_proof(secret, nonce_of(request));
    return json_answer(R"({"status":"ok","proof":")" + proof.value_or("") + R"("})");
  };
}

// A test writes .env, runs the verification against panel_ and then reads the outcome from two
// places: the scripts the headless window received and the log file.
class LoginVerificationTest : public korvel::testing::BareWindowTest {
 protected:
  // The settings file, with this root's identity secret after `text`.
  void write_settings(std::string_view text) {
    // Binary mode keeps the CRLF line ends and the stray byte of some cases exactly as given; text
    // mode could change line ends on Windows.
    std::ofstream(data_root() / ".env", std::ios::binary)
        << text << "\n" << kPanelIdentitySecretSetting << "=" << kIdentitySecret << "\n";
  }
  void verify(const HostEnv& env = env_with({})) {
    verify_desktop_login(*window_, data_root().string(), env, {"127.0.0.1", panel_.port()});
  }

  LoopbackServer panel_{panel_with_secret(std::string(kIdentitySecret))};
};

TEST_F(LoginVerificationTest, ScriptCarriesTheCredentialsAsJsonStringsAndThePanelOrigin) {
  const std::string script = desktop_login_script("admin@tarnbo.local", "p\"a\\s's</script>\n密");
  EXPECT_TRUE(script.starts_with("(")) << script;
  // The quote, the backslash and the line break come out escaped, while the apostrophe, the tag
  // and the non-ASCII character stay as they are. The origin has port 8765, whatever port the
  // test's panel listens on.
  EXPECT_TRUE(script.ends_with(R"()("admin@tarnbo.local", "p\"a\\s's</script>\n密", "http://127.0.0.1:8765");)"))
      << script;
  EXPECT_NE(script.find("async (email, password, panelOrigin) =>"), std::string::npos);
  EXPECT_NE(script.find("\"DESKTOP_LOGIN_VERIFY_FAILED\""), std::string::npos);
}

TEST_F(LoginVerificationTest, EvaluatesTheLoginScriptWithTheSettingsOfTheFile) {
  // Spaces around the equals sign, CRLF line ends and the double quotes must all be dropped, while
  // the space inside the quotes stays: the key becomes k 3y.
  write_settings("# panel settings\r\nADMIN_LOGIN_EMAIL = owner@shop.example\r\nADMIN_MASTER_KEY = \"k 3y\"\r\n");
  verify();
  EXPECT_EQ(app_->scripts("main"), std::vector<std::string>{desktop_login_script("owner@shop.example", "k 3y")});
  // A script that was handed over leaves no trace in the log; not even the file is created.
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(LoginVerificationTest, EmptyKeyCountsAndIsTried) {
  // Present but empty differs from missing: the script runs with an empty password and the default
  // login name.
  write_settings("ADMIN_MASTER_KEY=\n");
  verify();
  EXPECT_EQ(app_->scripts("main"), std::vector<std::string>{desktop_login_script("admin@tarnbo.local", "")});
}

TEST_F(LoginVerificationTest, MissingKeyIsLoggedAndNoScriptRuns) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // nothing: no file
  };
  // In the last case the key's own line is well formed, but a lone 0xE9 byte later on makes the
  // text invalid UTF-8, and then the whole file counts as having no key.
  const Case cases[] = {
      {"no file", std::nullopt},
      {"no such setting", "ADMIN_LOGIN_EMAIL=admin@tarnbo.local\n"},
      {"commented out", "#ADMIN_MASTER_KEY=k\n"},
      {"name without =", "ADMIN_MASTER_KEY\n"},
      {"not UTF-8", "ADMIN_MASTER_KEY=k\nNOTE=caf\xe9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one data root, so the settings and the log of the case before must go first.
    std::filesystem::remove(data_root() / ".env");
    std::filesystem::remove(log_path());
    // Without a file the identity secret is missing too, yet the log line expected below names the
    // key, so the key is looked up first.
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
  // Tells this failure apart from the missing-key line, which names the setting.
  EXPECT_EQ(log_text().find("ADMIN_MASTER_KEY"), std::string::npos);
}

TEST_F(LoginVerificationTest, LoginNameIsTheSettingThePanelUsesForItsAdministrator) {
  struct Case {
    const char* name;
    const char* settings;
    std::map<std::string, std::string, std::less<>> environment;
    const char* email;
  };
  // The file wins over the environment, and the environment over the default. A setting that is
  // present but blank stops the search: ADMIN_LOGIN_EMAIL= in the file gives the default even when
  // the environment has an address.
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
  schedule_desktop_login_verification(window_, data_root().string(), kDesktopLoginDelay, env_with({}),
                                      {"127.0.0.1", panel_.port()});
  ASSERT_TRUE(app_->wait_for_scripts("main", 1, 5s));
  const auto waited = std::chrono::steady_clock::now() - started;
  // The clock starts before the call, so the lower bound shows that the delay was kept; the upper
  // one leaves room for a slow machine.
  EXPECT_GE(waited, 1800ms);
  EXPECT_LT(waited, 4s);
  // Gives a second, unwanted run time to show up before the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app_->scripts("main").size(), 1u);
}

TEST_F(LoginVerificationTest, TheKeyGoesOnlyToAPanelThatProvedItself) {
  struct Case {
    const char* name;
    std::function<ServerReply(int, const std::string&)> reply;  // nothing: no listener
    std::string settings;
    const char* reason;
  };
  // Each server listens and answers but fails another check: no proof, a proof made with a
  // different secret, a status other than 200, and a proof that is a number, which is treated like
  // a missing one.
  const Case cases[] = {
      {"a foreign server answering 200",
       [](int, const std::string&) { return json_answer(R"({"status":"ok"})"); }, "ADMIN_MASTER_KEY=k\n",
       "the answer carries no proof of identity"},
      {"a panel of another user-data root", panel_with_secret("another root's secret"), "ADMIN_MASTER_KEY=k\n",
       "the proof of identity does not match this user-data root"},
      {"a server answering 503",
       [](int, const std::string&) { return ServerReply::answer("HTTP/1.1 503 Service Unavailable\r\n\r\n"); },
       "ADMIN_MASTER_KEY=k\n", "the panel did not answer 200"},
      {"a proof that is no text",
       [](int, const std::string&) { return json_answer(R"({"proof":12})"); }, "ADMIN_MASTER_KEY=k\n",
       "the answer carries no proof of identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    LoopbackServer foreign(c.reply);
    write_settings(c.settings);
    verify_desktop_login(*window_, data_root().string(), env_with({}), {"127.0.0.1", foreign.port()});
    EXPECT_TRUE(app_->scripts("main").empty());
    EXPECT_TRUE(log_text().ends_with(std::string(kLoginUnprovenPanelLog) + c.reason + "\n")) << log_text();
    EXPECT_EQ(log_text().find("ADMIN_MASTER_KEY"), std::string::npos);
    // One probe and no second try: a panel that fails the check is given up at once.
    ASSERT_EQ(foreign.requests().size(), 1u);
    EXPECT_EQ(nonce_of(foreign.requests()[0]).size(), 64u);
  }
}

TEST_F(LoginVerificationTest, NoListenerOrNoSecretMeansNoLogin) {
  // Written directly, because write_settings would add the identity secret. The panel here could
  // prove itself, but there is nothing to check its proof against.
  std::ofstream(data_root() / ".env", std::ios::binary) << "ADMIN_MASTER_KEY=k\n";
  verify();
  EXPECT_TRUE(app_->scripts("main").empty());
  EXPECT_TRUE(log_text().ends_with(std::string(kLoginUnprovenPanelLog) + "PANEL_IDENTITY_SECRET missing\n"))
      << log_text();

  std::filesystem::remove(log_path());
  write_settings("ADMIN_MASTER_KEY=k\n");
  verify_desktop_login(*window_, data_root().string(), env_with({}),
                       {"127.0.0.1", korvel::testing::unused_loopback_port()});
  EXPECT_TRUE(app_->scripts("main").empty());
  EXPECT_NE(log_text().find(kLoginUnprovenPanelLog), std::string::npos) << log_text();
}

TEST_F(LoginVerificationTest, EveryProbeCarriesAFreshNonce) {
  write_settings("ADMIN_MASTER_KEY=k\n");
  verify();
  verify();
  const auto requests = panel_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // With a repeated nonce, an answer recorded earlier would pass as a new proof.
  EXPECT_NE(nonce_of(requests[0]), nonce_of(requests[1]));
  // The Host header names port 8765 although the connection goes to the test server's own port.
  EXPECT_TRUE(requests[0].ends_with("Host: 127.0.0.1:8765\r\nAccept: application/json\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(app_->scripts("main").size(), 2u);
}

}  // namespace
}  // namespace korvel
