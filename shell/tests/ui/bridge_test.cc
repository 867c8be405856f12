#include "korvel/ui/bridge.h"

#include <gtest/gtest.h>

#include "korvel/ui/headless_app.h"

namespace korvel::ui {
namespace {

TEST(BridgeAccessRule, AdmitsCompiledInPagesAndHttpFromLoopbackOnly) {
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = false;
#endif
  const std::string assets(kAssetOrigin);
  struct Case {
    std::string uri;
    bool allowed;
  };
  const Case cases[] = {
      // The compiled-in pages: exactly this platform's asset origin.
      {assets + "/startup.html", true},
      {assets, true},
      {"korvel://localhost/startup.html", !windows},
      {"KORVEL://LOCALHOST/startup.html", !windows},
      {"https://korvel.invalid/startup.html", windows},
      {"HTTPS://KORVEL.INVALID/startup.html", windows},
      {"https://korvel.invalid:443/startup.html", false},
      {"https://korvel.invalid.evil.example/startup.html", false},
      {"https://user@korvel.invalid/startup.html", false},
      {"http://korvel.invalid/startup.html", false},
      {"korvel://evil/startup.html", false},
      // The panel's pages over loopback http.
      {"http://127.0.0.1:8765/", true},
      {"http://127.0.0.1:8765/operator?x=1#top", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1", true},
      {"HTTP://127.0.0.1:9000/page", true},
      {"https://127.0.0.1:8765/", false},
      {"http://localhost:8765/", false},
      {"http://127.0.0.2:8765/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1:8765@evil.example/", false},
      {"http://user@127.0.0.1:8765/", false},
      {"http://127.0.0.1:87a5/", false},
      {"http://[::1]:8765/", false},
      {"file:///tmp/startup.html", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"", false},
      {"127.0.0.1:8765", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_allows_page(c.uri), c.allowed) << c.uri;
}

TEST(BridgeScript, CarriesTheRunsSecretAndSpeaksBothChannels) {
  const std::string token = make_bridge_token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(make_bridge_token(), token);
  const std::string script = bridge_script_with_token(token);
  EXPECT_NE(script.find("const token = '" + token + "';"), std::string::npos);
  EXPECT_EQ(script.find("@KORVEL_BRIDGE_TOKEN@"), std::string::npos);
  EXPECT_NE(script.find("window.webkit"), std::string::npos);
  EXPECT_NE(script.find("window.chrome && window.chrome.webview"), std::string::npos);
}

TEST(BridgeMessage, ParsesNameAndArgumentsOfThisRunsBridge) {
  auto call = parse_bridge_message(R"({"token":"s3cret","cmd":"update_and_exit","args":{"a":1}})", "s3cret");
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->name, "update_and_exit");
  EXPECT_EQ(call->args, nlohmann::ordered_json({{"a", 1}}));

  auto without_args = parse_bridge_message(R"({"token":"s3cret","cmd":"x"})", "s3cret");
  ASSERT_TRUE(without_args.has_value());
  EXPECT_EQ(without_args->args, nlohmann::ordered_json::object());
}

TEST(BridgeMessage, RefusesMessagesThatDoNotComeFromTheBridge) {
  struct Case {
    const char* message;
    const char* error;
  };
  const Case cases[] = {
      {R"({"token":"other","cmd":"x"})", "bridge message does not come from this page's bridge"},
      {R"({"cmd":"x"})", "bridge message does not come from this page's bridge"},
      {R"({"token":1,"cmd":"x"})", "bridge message does not come from this page's bridge"},
      {R"({"token":"s3cret"})", "bridge message names no command"},
      {R"({"token":"s3cret","cmd":7})", "bridge message names no command"},
      {R"(["s3cret","x"])", "bridge message is not a JSON object"},
      {R"({"token":"s3cret","cmd":"x")", "bridge message is not a JSON object"},
      {"", "bridge message is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto call = parse_bridge_message(c.message, "s3cret");
    ASSERT_FALSE(call.has_value()) << c.message;
    EXPECT_EQ(call.error(), c.error) << c.message;
  }
  // An empty secret never matches, not even an empty token.
  EXPECT_FALSE(parse_bridge_message(R"({"token":"","cmd":"x"})", "").has_value());
}

TEST(CommandReply, AnswersExactlyOnce) {
  std::vector<std::pair<bool, std::string>> answers;
  {
    CommandReply reply([&](bool ok, std::string payload) { answers.emplace_back(ok, std::move(payload)); });
    reply.resolve({{"done", true}});
    reply.reject("too late");
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].first);
  EXPECT_EQ(answers[0].second, R"({"done":true})");
}

TEST(CommandReply, DroppedUnansweredRejectsTheCall) {
  std::vector<std::pair<bool, std::string>> answers;
  {
    CommandReply reply([&](bool ok, std::string payload) { answers.emplace_back(ok, std::move(payload)); });
    CommandReply moved = std::move(reply);  // the moved-from reply answers nothing
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].first);
  EXPECT_EQ(answers[0].second, "command returned no answer");
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Handlers handlers;
    handlers.commands.emplace("echo", [this](App&, const CommandCall& call, CommandReply reply) {
      seen_ = call;
      reply.resolve(call.args);
    });
    AppConfig config;
    config.window.label = "main";
    app_ = *build_headless_app(std::move(config), std::move(handlers));
  }
  std::shared_ptr<HeadlessApp> app_;
  std::optional<CommandCall> seen_;
};

TEST_F(DispatchTest, ServesAdmittedPages) {
  const auto answer = app_->invoke("main", "http://127.0.0.1:8765/", "echo", {{"n", 2}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, R"({"n":2})");
  ASSERT_TRUE(seen_.has_value());
  EXPECT_EQ(seen_->window_label, "main");
  EXPECT_EQ(seen_->page_uri, "http://127.0.0.1:8765/");
}

TEST_F(DispatchTest, RejectsUnknownCommandsByName) {
  const auto answer = app_->invoke("main", std::string(kAssetOrigin) + "/startup.html", "format_disk");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "command format_disk not found");
}

TEST_F(DispatchTest, RejectsPagesOutsideTheAccessRuleBeforeLookingAtTheName) {
  for (const char* uri : {"https://example.com/", "http://localhost:8765/"}) {
    for (const char* name : {"echo", "nope"}) {
      const auto answer = app_->invoke("main", uri, name);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.payload, std::string("command ") + name + " is not available to this page");
    }
  }
  EXPECT_FALSE(seen_.has_value());
}

}  // namespace
}  // namespace korvel::ui
