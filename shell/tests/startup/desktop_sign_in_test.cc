// Automatic sign-in of the desktop window: the setting, the request, the
// answer rules, and the health gate opening the workbench through a one-time
// link from a real TCP server on 127.0.0.1.
#include "desktop_sign_in.h"

#include <gtest/gtest.h>

#include <fstream>

#include "loopback_server.h"
#include "bare_window_fixture.h"
#include "panel_health_gate.h"
#include "startup_status.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using korvel::testing::LoopbackServer;
using korvel::testing::ServerReply;
using korvel::testing::env_with;

std::string json_answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The health check needs only the status, so the body is empty.
const std::string kHealthy = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string kLink = R"({"success":true,"url":"/login/once?token=Abc-_123","expires_in_seconds":600})";

TEST(DesktopSignIn, OnByDefaultAndOffOnlyForTheOffWords) {
  struct Case {
    std::string settings;
    bool on;
  };
  // Spaces, quotes and letter case around an off word do not matter, so " False " and "no" in
  // quotes both switch it off. A missing setting and a commented line leave it on.
  const Case cases[] = {
      {"", true},
      {"ADMIN_MASTER_KEY=k\n", true},
      {"DESKTOP_AUTO_LOGIN=1\n", true},
      {"DESKTOP_AUTO_LOGIN=true\n", true},
      {"DESKTOP_AUTO_LOGIN=0\n", false},
      {"DESKTOP_AUTO_LOGIN = False \n", false},
      {"DESKTOP_AUTO_LOGIN=\"no\"\n", false},
      {"DESKTOP_AUTO_LOGIN=OFF\n", false},
      {"# DESKTOP_AUTO_LOGIN=0\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_auto_login_enabled(c.settings), c.on) << c.settings;
}

TEST(DesktopSignIn, RequestCarriesTheEncodedForm) {
  // A space becomes a plus sign, and é is encoded byte by byte from its UTF-8 form, C3 A9.
  EXPECT_EQ(form_encode("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  const std::string request = one_time_link_request("owner@shop.example", "k3y+&");
  EXPECT_TRUE(request.starts_with("POST /api/login/one-time-link HTTP/1.1\r\n")) << request;
  // The values are encoded before the length is taken, so Content-Length is 54 here, counting %40
  // as three bytes.
  const std::string body = "email=owner%40shop.example&password=k3y%2B%26&next=%2F";
  EXPECT_TRUE(request.ends_with("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) << request;
}

TEST(DesktopSignIn, AnswerRules) {
  EXPECT_EQ(parse_one_time_link_answer(json_answer("200 OK", kLink)).value(), "/login/once?token=Abc-_123");
  // Each answer breaks one rule: the status, the JSON, the success flag, a path on the panel
  // itself, the characters of the token, a token that is not empty, and a complete response head.
  // The escaped quote in the fifth is a real quote once the JSON is decoded.
  const std::string refused[] = {
      json_answer("401 Unauthorized", R"({"success":false,"message":"x"})"),
      json_answer("200 OK", "not json"),
      json_answer("200 OK", R"({"success":false,"url":"/login/once?token=a"})"),
      json_answer("200 OK", R"({"success":true,"url":"https://elsewhere.example/login/once?token=a"})"),
      json_answer("200 OK", R"({"success":true,"url":"/login/once?token=a\"onload=x"})"),
      json_answer("200 OK", R"({"success":true,"url":"/login/once?token="})"),
      "HTTP/1.1 200 OK\r\n",
  };
  for (const auto& answer : refused) EXPECT_FALSE(parse_one_time_link_answer(answer)) << answer;
}

class SignInGateTest : public korvel::testing::BareWindowTest {
 protected:
  // Short waits keep the tests quick. With opener set to {2, 5ms} the open script reaches the
  // window twice, which is why the tests wait for three scripts: one status and two opens.
  HealthGateOptions options(std::uint16_t port) {
    HealthGateOptions o;
    o.panel = {"127.0.0.1", port};
    o.deadline = 2s;
    o.pause = 20ms;
    o.opener = {2, 5ms};
    o.env = env_with({});
    return o;
  }
  void write_settings(std::string_view text) {
    std::filesystem::create_directories(data_root());
    std::ofstream(data_root() / ".env") << text;
  }
};

TEST_F(SignInGateTest, TheWindowOpensTheWorkbenchThroughAOneTimeLink) {
  write_settings("ADMIN_LOGIN_EMAIL=owner@shop.example\nADMIN_MASTER_KEY=k3y\n");
  // The first connection is the health check and gets the empty 200; the next one asks for the
  // link.
  LoopbackServer panel([](int n) { return ServerReply::answer(n == 1 ? kHealthy : json_answer("200 OK", kLink)); });
  EXPECT_EQ(run_panel_health_gate(window_, user_data_layout(data_root().string()), options(panel.port())), HealthGateOutcome::passed);
  ASSERT_TRUE(app_->wait_for_scripts("main", 3, 5s));
  // The list is compared in full below, so a script too many gets a moment to arrive.
  std::this_thread::sleep_for(50ms);
  const std::string open = panel_open_script("http://127.0.0.1:8765/login/once?token=Abc-_123");
  EXPECT_EQ(open,
            "window.__korvelStartupOpenPanel && "
            "window.__korvelStartupOpenPanel(\"http://127.0.0.1:8765/login/once?token=Abc-_123\");");
  EXPECT_EQ(app_->scripts("main"),
            (std::vector<std::string>{startup_status_script(health_attempt_status(1)), open, open}));
  ASSERT_EQ(panel.requests().size(), 2u);
  // the server records what arrived with the request head
  EXPECT_TRUE(one_time_link_request("owner@shop.example", "k3y").starts_with(panel.requests()[1])) << panel.requests()[1];
  EXPECT_TRUE(panel.requests()[1].starts_with("POST /api/login/one-time-link HTTP/1.1\r\n"));
  // The key goes to the panel in the request and must not reach the page in a script.
  for (const auto& script : app_->scripts("main")) EXPECT_EQ(script.find("k3y"), std::string::npos);
}

TEST_F(SignInGateTest, SwitchedOffOrRefusedOpensThePlainAddress) {
  // The order matters: both passes write to the same log, so the pass that expects no refusal line
  // has to run before the one that produces it.
  for (const bool off : {true, false}) {
    SCOPED_TRACE(off ? "switched off" : "refused");
    write_settings(std::string("ADMIN_MASTER_KEY=k3y\n") + (off ? "DESKTOP_AUTO_LOGIN=0\n" : ""));
    // A new app for each pass, since the scripts of the first would still be in the list.
    auto app = korvel::testing::bare_app();
    auto window = app->get_window("main");
    LoopbackServer panel([](int n) {
      return ServerReply::answer(n == 1 ? kHealthy : json_answer("401 Unauthorized", R"({"success":false})"));
    });
    EXPECT_EQ(run_panel_health_gate(window, user_data_layout(data_root().string()), options(panel.port())), HealthGateOutcome::passed);
    ASSERT_TRUE(app->wait_for_scripts("main", 3, 5s));
    std::this_thread::sleep_for(50ms);
    // Entry 0 is the health status, so entry 1 is the first attempt to open the panel.
    EXPECT_EQ(app->scripts("main")[1], panel_open_script());
    // Switched off, only the health check connects; otherwise the refused sign-in makes a second
    // connection. The gate passes either way.
    EXPECT_EQ(panel.connections(), off ? 1 : 2);
    EXPECT_EQ(log_text().find("desktop sign-in skipped: the panel refused the sign-in") != std::string::npos, !off)
        << log_text();
  }
}

}  // namespace
}  // namespace korvel
