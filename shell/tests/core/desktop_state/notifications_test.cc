/*
 * Tests both halves of notification handling: reading and claiming the files the panel leaves, and
 * pacing what is shown. The file tests parse texts directly, then claim from a scratch folder. The
 * pacer tests pass in made-up times, so gathering, pauses and the age limit are checked without
 * waiting.
 */
#include "korvel/desktop_state/notifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "test_support.h"

namespace korvel {
namespace {

using testing::ScratchDir;
using testing::write_file;

constexpr double kNow = 1'800'000'000.0;

// `at` is the event's own creation time. The pacer's add() takes the arrival time separately,
// which lets a test deliver an old event now.
PanelNotification handover(std::string conversation, double at = kNow) {
  return PanelNotification{std::string(kNotifyHandover), "买家等待人工回复", "买家" + conversation + "：在吗",
                           conversation, at};
}

TEST(NotificationFile, FieldsAreChecked) {
  // The valid rows mark the limits: the conversation may be absent or null but not a number, the
  // body may be empty but the title may not, and a leading byte-order mark is accepted.
  const struct {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"hand-over", R"({"kind":"handover","title":"t","body":"b","conversation_id":"c1","created_at":1.5})", true},
      {"no conversation", R"({"kind":"authorization_ended","title":"t","body":"b","created_at":1})", true},
      {"null conversation",
       R"({"kind":"marketplace_pause","title":"t","body":"","conversation_id":null,"created_at":1})", true},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"kind":"handover","title":"t","body":"b","created_at":1})", true},
      {"unknown kind", R"({"kind":"spam","title":"t","body":"b","created_at":1})", false},
      {"empty title", R"({"kind":"handover","title":"","body":"b","created_at":1})", false},
      {"body not text", R"({"kind":"handover","title":"t","body":3,"created_at":1})", false},
      {"no time", R"({"kind":"handover","title":"t","body":"b"})", false},
      {"time as text", R"({"kind":"handover","title":"t","body":"b","created_at":"1"})", false},
      {"conversation as number", R"({"kind":"handover","title":"t","body":"b","conversation_id":5,"created_at":1})",
       false},
      {"truncated", R"({"kind":"handover","title":"t")", false},
      {"array", "[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_panel_notification(c.text).has_value(), c.valid) << c.what;
  }
  const auto long_text = parse_panel_notification(
      R"({"kind":"handover","title":")" + std::string(200, 'x') + R"(","body":"a\u0007b","created_at":1})");
  ASSERT_TRUE(long_text);
  EXPECT_EQ(long_text->title, std::string(kNotifyTitleMaxChars, 'x') + "…");
  EXPECT_EQ(long_text->body, "a b");
}

TEST(NotificationFile, ClaimedOnceInNameOrderAndDeleted) {
  ScratchDir root;
  const DesktopLayout layout = user_data_layout(root.path());
  EXPECT_TRUE(claim_panel_notifications(layout).valid.empty());  // no folder yet
  const std::string folder = layout.desktop_notifications_dir();
  // 0002 is written before 0001 and both carry the same created_at, so neither writing order nor
  // time can give the order expected below.
  write_file(folder + "/0002.json", R"({"kind":"handover","title":"b","body":"","created_at":1})");
  write_file(folder + "/0001.json", R"({"kind":"handover","title":"a","body":"","created_at":1})");
  write_file(folder + "/0003.json", "{broken");
  write_file(folder + "/0004.tmp", R"({"kind":"handover","title":"c","body":"","created_at":1})");
  const ClaimedNotifications claimed = claim_panel_notifications(layout);
  ASSERT_EQ(claimed.valid.size(), 2u);
  EXPECT_EQ(claimed.valid[0].title, "a");
  EXPECT_EQ(claimed.valid[1].title, "b");
  // Only 0003.json counts as invalid. 0004.tmp holds a well-formed notification, yet its name
  // keeps it from being claimed, counted or deleted.
  EXPECT_EQ(claimed.invalid, 1);
  EXPECT_TRUE(claim_panel_notifications(layout).valid.empty());
  EXPECT_TRUE(std::filesystem::exists(testing::fs_path(folder + "/0004.tmp")));  // a write in progress
}

TEST(NotificationPacer, ABurstIsOneNotificationWithACount) {
  NotificationPacer pacer;
  // The last of the 50 events arrives at kNow + 0.98, just before the first check.
  for (int i = 0; i < 50; ++i) pacer.add(handover("c" + std::to_string(i)), kNow + i * 0.02);
  EXPECT_TRUE(pacer.due(kNow + 1).empty());  // still gathering
  // Measured from the first event: later arrivals join the burst but do not extend the wait.
  const auto shown = pacer.due(kNow + kNotifyGatherSeconds);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].count, 50);
  EXPECT_EQ(shown[0].title, "50 位买家等待人工回复");
  EXPECT_EQ(shown[0].target, "c49");  // the newest buyer's conversation
  EXPECT_EQ(shown[0].body, "最新：买家c49：在吗");
  EXPECT_TRUE(pacer.due(kNow + 100).empty());
}

TEST(NotificationPacer, PacesEachKindAndKeepsKindsApart) {
  // In the first row the second hand-over arrives at 5 s and is asked for at 10 s, still inside
  // the pause. The second row asks for the same event exactly when the pause ends. In the third it
  // arrives 1 s after the pause and must still wait out a full gathering period.
  const struct {
    const char* what;
    double second_at;  // seconds after the first notification was shown
    double asked_at;
    bool shown;
  } cases[] = {
      {"within the pause", 5, 10, false},
      {"pause over", 5, kNotifyKindPauseSeconds, true},
      {"after the pause", kNotifyKindPauseSeconds + 1, kNotifyKindPauseSeconds + 1 + kNotifyGatherSeconds, true},
  };
  for (const auto& c : cases) {
    // A new pacer for each row, since it remembers when a kind was last shown.
    NotificationPacer pacer;
    pacer.add(handover("a"), kNow);
    const double first = kNow + kNotifyGatherSeconds;
    ASSERT_EQ(pacer.due(first).size(), 1u) << c.what;
    pacer.add(handover("b", first + c.second_at), first + c.second_at);
    // Arrives together with the second hand-over, so in the first row gathering is over for both
    // and only the hand-over's own pause can hold one back.
    pacer.add(PanelNotification{std::string(kNotifyAuthorizationEnded), "授权已失效", "", "", first + c.second_at},
              first + c.second_at);
    const auto shown = pacer.due(first + c.asked_at);
    const bool handover_shown =
        std::ranges::any_of(shown, [](const ShownNotification& n) { return n.kind == kNotifyHandover; });
    EXPECT_EQ(handover_shown, c.shown) << c.what;
    EXPECT_TRUE(std::ranges::any_of(shown, [](const ShownNotification& n) {
      return n.kind == kNotifyAuthorizationEnded;
    })) << c.what << ": another kind has its own pause";
  }
}

TEST(NotificationPacer, DropsEventsFromLongAgo) {
  NotificationPacer pacer;
  // One second past the age limit: add() reports the refusal, and the later due() confirms that
  // nothing was queued.
  EXPECT_FALSE(pacer.add(handover("old", kNow - kNotifyMaxAgeSeconds - 1), kNow));
  EXPECT_TRUE(pacer.due(kNow + 10).empty());
}

}  // namespace
}  // namespace korvel
