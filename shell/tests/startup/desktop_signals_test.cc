// The tray's state and the panel's notifications on the headless backend:
// what the shell shows for the files in the supervisor folder, when a
// notification is left to the window, and where an activated one leads.
#include "signals/desktop_signals.h"

#include <gtest/gtest.h>

#include "app_configuration.h"
#include "desktop_handlers.h"
#include "korvel/ui/headless_app.h"
#include "test_support.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;
using testing::write_file;

// The same instant as the "ts" and "created_at" values in the JSON below. Ticks take their time as
// an argument, so tests age the files by adding seconds to kNow instead of sleeping.
constexpr double kNow = 1'800'000'000.0;

// Each test writes the files that the supervisor and the panel would leave, then drives
// DesktopSignals by hand with tick() and reads what the headless application recorded.
class DesktopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Handlers handlers;
    // Without this handler, activating a notification would not reach the window; the second test
    // relies on it to follow a target into a conversation script.
    handlers.on_notification = [](ui::App& app, const std::string& target) { open_notification_target(app, target); };
    auto built = ui::build_headless_app(desktop_app_config(), std::move(handlers));
    ASSERT_TRUE(built.has_value());
    app_ = *built;
    layout_ = user_data_layout(root_.path());
    // The child pid 77 is the pid that panel_state() writes, so both files describe one panel
    // process. With this heartbeat alone and no state file, the tray shows panel_starting.
    write_file(layout_.heartbeat_file(),
               R"({"pid":1,"child_pid":77,"role":"supervisor","status":"running","ts":1800000000.0})");
  }

  // The flags are pasted in after a comma, so they must be at least one JSON member and must not
  // end in a comma. The timestamp stays at kNow, so later ticks see an ageing file.
  void panel_state(const std::string& flags) {
    write_file(layout_.desktop_state_file(), R"({"pid":77,"ts":1800000000.0,)" + flags + "}");
  }

  void notification(const std::string& name, const std::string& conversation) {
    write_file(layout_.desktop_notifications_dir() + "/" + name + ".json",
               R"({"kind":"handover","title":"买家等待人工回复","body":"在吗","conversation_id":")" + conversation +
                   R"(","created_at":1800000000.0})");
  }

  ScratchDir root_;
  DesktopLayout layout_;
  std::shared_ptr<ui::HeadlessApp> app_;
};

TEST_F(DesktopSignalsTest, TheTrayShowsAChangedStateOnceWithItsIconAndTooltip) {
  DesktopSignals signals(*app_, layout_);
  signals.tick(kNow);
  signals.tick(kNow + 1);
  ASSERT_EQ(app_->tray_statuses().size(), 1u) << "an unchanged state is not shown again";
  EXPECT_EQ(app_->tray_statuses().back().name, "panel_starting");
  panel_state(R"("reception_running":true,"risk_paused":false,"verification_pending":false,)"
              R"("authorization_ended":false,"waiting_for_seller":2)");
  signals.tick(kNow + 2);
  const ui::TrayStatus shown = app_->tray_statuses().back();
  EXPECT_EQ(shown.name, "reception_running");
  EXPECT_EQ(shown.tooltip, "Tarnbo · 自动接待运行中 · 2 个会话等待人工回复");
  EXPECT_FALSE(shown.icon_png.empty());
  // Compares buffer addresses, not image bytes: the two states must not point at the same icon.
  EXPECT_NE(shown.icon_png.data(), app_->tray_statuses().front().icon_png.data());
  // Nothing was rewritten, so the heartbeat and the state file both carry a time 60 seconds back.
  signals.tick(kNow + 60);  // the panel stopped writing
  EXPECT_EQ(app_->tray_statuses().back().name, "unknown");
  const std::string log = testing::read_file(layout_.supervisor_log());
  EXPECT_NE(log.find("tray state: panel_starting"), std::string::npos);
  EXPECT_NE(log.find("tray state: reception_running"), std::string::npos);
  EXPECT_NE(log.find("tray state: unknown"), std::string::npos);
}

TEST_F(DesktopSignalsTest, NotificationsWaitForTheWindowToBeAwayAndOpenTheirConversation) {
  DesktopSignals signals(*app_, layout_);
  notification("0001", "conv-1");
  signals.tick(kNow);
  // The outcome is checked after a second tick, one gathering period after the file was first
  // there to be seen.
  signals.tick(kNow + kNotifyGatherSeconds);
  EXPECT_TRUE(app_->notifications().empty()) << "the seller looks at the window";
  EXPECT_NE(testing::read_file(layout_.supervisor_log()).find("desktop notification left to the window: handover"),
            std::string::npos);

  (void)app_->window(kMainWindowLabel)->hide();  // hidden to the tray
  notification("0002", "conv-2");
  notification("0003", "conv-3");
  // Ten seconds beyond the pause for the kind, so that the earlier handover does not hold these
  // two back.
  signals.tick(kNow + kNotifyKindPauseSeconds + 10);
  signals.tick(kNow + kNotifyKindPauseSeconds + 10 + kNotifyGatherSeconds);
  // Two files gathered together give one notification: the title counts two buyers, without conv-1
  // that was left to the window, and the target is the later file's conversation.
  ASSERT_EQ(app_->notifications().size(), 1u);
  EXPECT_EQ(app_->notifications()[0].title, "2 位买家等待人工回复");
  EXPECT_EQ(app_->notifications()[0].target, "conv-3");

  app_->activate_notification(0);
  const auto window = app_->window(kMainWindowLabel);
  EXPECT_TRUE(window->visible());
  ASSERT_FALSE(app_->scripts(kMainWindowLabel).empty());
  EXPECT_EQ(app_->scripts(kMainWindowLabel).back(),
            R"(window.__korvelOpenConversation && window.__korvelOpenConversation("conv-3");)");
}

// Builds its own application because the fixture's has a notification service. The counter is
// declared first, so it outlives the handler that refers to it.
TEST_F(DesktopSignalsTest, WithoutANotificationServiceTheDropIsReportedOnce) {
  int reports = 0;
  ui::Handlers handlers;
  handlers.on_notification_unavailable = [&](const std::string&) { ++reports; };
  auto built = ui::build_headless_app(desktop_app_config(), std::move(handlers),
                                      ui::HeadlessOptions{.notifications_available = false});
  ASSERT_TRUE(built.has_value());
  auto app = *built;
  (void)app->window(kMainWindowLabel)->hide();
  DesktopSignals signals(*app, layout_);
  notification("0001", "a");
  signals.tick(kNow);
  signals.tick(kNow + kNotifyGatherSeconds);
  notification("0002", "b");
  // The second drop comes after the pause for its kind, so a count of one shows that the report
  // itself is not repeated, rather than that the pause swallowed the notification.
  signals.tick(kNow + kNotifyKindPauseSeconds + 5);
  signals.tick(kNow + kNotifyKindPauseSeconds + 5 + kNotifyGatherSeconds);
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(app->tray_statuses().empty()) << "the tray keeps showing the state";
}

}  // namespace
}  // namespace korvel
