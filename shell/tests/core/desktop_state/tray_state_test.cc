/*
 * Checks how the tray's state is worked out from two JSON files, the supervisor's heartbeat and
 * the panel's document. The files become facts, decide_tray_state turns the facts and a given time
 * into one state, and the tooltip is built from that state. The decision table builds its facts in
 * memory with the helpers below, while the later tests feed text to the parser and read both files
 * from a scratch folder. Time is passed in as a value throughout, so ages are exact and the real
 * clock plays no part.
 */
#include "korvel/desktop_state/tray_state.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace korvel {
namespace {

using testing::ScratchDir;
using testing::write_file;

// The helpers count ages back from this moment, which lets a case sit exactly on an age limit.
constexpr double kNow = 1'800'000'000.0;
// Serves both as the heartbeat's child and as the panel's own pid, so the two match unless a case
// changes one of them.
constexpr std::uint32_t kChild = 4242;

// A positive age lies in the past and a negative one in the future: age 31 gives 1799999969, age
// -60 gives 1800000060. Passing std::nullopt for the child makes a heartbeat that names no panel
// process.
HeartbeatFacts heartbeat(std::string status, double age = 1, std::optional<std::uint32_t> child = kChild) {
  return HeartbeatFacts{std::move(status), child, kNow - age};
}

// Gives a readable, fresh document from the expected process. The pause and authorisation flags
// keep their defaults, so a case sets just the one it is about.
PanelFacts panel(bool running, double age = 1) {
  PanelFacts facts;
  facts.read = PanelStateRead::valid;
  facts.pid = kChild;
  facts.ts = kNow - age;
  facts.reception_running = running;
  return facts;
}

// Works on its own copy and returns it, so a table row stays a single expression. The plain
// function pointer takes lambdas without captures only.
PanelFacts with(PanelFacts facts, void (*change)(PanelFacts&)) {
  change(facts);
  return facts;
}

// The rows fix an order of precedence. A missing, undated, stale or future heartbeat gives unknown
// however healthy the panel looks, and a failed supervisor beats a running panel. A document with
// another pid counts as not written yet, and that is judged before its age: pid 7 at 3600 s gives
// panel_starting, not unknown. For a matching pid, 10 s is still fresh and 11 s is not. Among the
// flags, ended authorisation beats a pause, and a pause beats reception running or stopped.
TEST(TrayState, DecidedFromHeartbeatAndPanelFacts) {
  const struct {
    const char* what;
    std::optional<HeartbeatFacts> heartbeat;
    PanelFacts panel;
    TrayStateKind kind;
    // Stays empty for kinds other than marketplace_paused and is compared in each row, so a stray
    // reason fails the test too.
    std::string reason;
  } cases[] = {
      {"no heartbeat", std::nullopt, panel(true), TrayStateKind::unknown, ""},
      {"heartbeat without time", HeartbeatFacts{"running", kChild, std::nullopt}, panel(true), TrayStateKind::unknown,
       ""},
      {"stale heartbeat", heartbeat("running", 31), panel(true), TrayStateKind::unknown, ""},
      {"heartbeat from the future", heartbeat("running", -60), panel(true), TrayStateKind::unknown, ""},
      {"supervisor failed", heartbeat("failed"), panel(true), TrayStateKind::panel_failed, ""},
      {"supervisor failed, no panel", heartbeat("failed"), PanelFacts{}, TrayStateKind::panel_failed, ""},
      {"initializing, no panel", heartbeat("initializing", 1, std::nullopt), PanelFacts{},
       TrayStateKind::panel_starting, ""},
      {"activating, no panel", heartbeat("activating"), PanelFacts{}, TrayStateKind::panel_starting, ""},
      {"running, panel not written yet", heartbeat("running"), PanelFacts{}, TrayStateKind::panel_starting, ""},
      {"panel document of an earlier run", heartbeat("running"),
       with(panel(true, 3600), [](PanelFacts& f) { f.pid = 7; }), TrayStateKind::panel_starting, ""},
      {"malformed panel document", heartbeat("running"), PanelFacts{PanelStateRead::malformed},
       TrayStateKind::unknown, ""},
      {"stale panel document", heartbeat("running"), panel(true, 11), TrayStateKind::unknown, ""},
      {"panel document from the future", heartbeat("running"), panel(true, -6), TrayStateKind::unknown, ""},
      {"reception running", heartbeat("running"), panel(true), TrayStateKind::reception_running, ""},
      {"reception running, 10 s old", heartbeat("running"), panel(true, 10), TrayStateKind::reception_running, ""},
      {"reception stopped", heartbeat("running"), panel(false), TrayStateKind::reception_stopped, ""},
      {"risk pause", heartbeat("running"), with(panel(true), [](PanelFacts& f) { f.risk_paused = true; }),
       TrayStateKind::marketplace_paused, "risk"},
      {"verification pending", heartbeat("running"),
       with(panel(true), [](PanelFacts& f) { f.verification_pending = true; }), TrayStateKind::marketplace_paused,
       "verification"},
      {"risk pause and verification", heartbeat("running"),
       with(panel(false),
            [](PanelFacts& f) {
              // With both flags set the risk pause supplies the reason, and verification is not
              // mentioned.
              f.risk_paused = true;
              f.verification_pending = true;
            }),
       TrayStateKind::marketplace_paused, "risk"},
      {"authorisation ended", heartbeat("running"),
       with(panel(false), [](PanelFacts& f) { f.authorization_ended = true; }), TrayStateKind::authorization_ended,
       ""},
      {"authorisation ended wins over a pause", heartbeat("running"),
       with(panel(true),
            [](PanelFacts& f) {
              // Reception is reported as running here as well, yet the end of authorisation
              // decides.
              f.authorization_ended = true;
              f.risk_paused = true;
            }),
       TrayStateKind::authorization_ended, ""},
  };
  for (const auto& c : cases) {
    const TrayState state = decide_tray_state(TrayFacts{c.heartbeat, c.panel, kNow});
    // Comparing names instead of enum values makes a failure print readable text.
    EXPECT_EQ(tray_state_name(state.kind), tray_state_name(c.kind)) << c.what;
    EXPECT_EQ(state.pause_reason, c.reason) << c.what;
  }
}

// The count travels from the panel facts through the state into the tooltip: 3 waiting adds a
// third part after the middle dot, while 0 leaves that part out.
TEST(TrayState, TooltipCarriesTheWaitingCount) {
  PanelFacts facts = panel(true);
  facts.waiting_for_seller = 3;
  const TrayState state = decide_tray_state(TrayFacts{heartbeat("running"), facts, kNow});
  EXPECT_EQ(state.waiting_for_seller, 3u);
  EXPECT_EQ(tray_tooltip("Tarnbo", state), "Tarnbo · 自动接待运行中 · 3 个会话等待人工回复");
  EXPECT_EQ(tray_tooltip("Tarnbo", TrayState{TrayStateKind::unknown, "", 0}), "Tarnbo · 状态未知");
  EXPECT_EQ(tray_icon_path(TrayStateKind::marketplace_paused), "icons/tray/marketplace_paused.png");
}

// The malformed rows show that one bad or absent field spoils the whole document rather than
// falling back to a default. The truncated row drops the last three characters, the colon, the 2
// and the closing brace, so a key is left without a value. A leading byte-order mark is accepted.
TEST(TrayState, PanelDocumentFields) {
  const std::string good =
      R"({"pid":4242,"ts":1800000000.5,"reception_running":true,"risk_paused":false,)"
      R"("verification_pending":false,"authorization_ended":false,"waiting_for_seller":2})";
  const struct {
    const char* what;
    std::string text;
    PanelStateRead read;
  } cases[] = {
      {"complete", good, PanelStateRead::valid},
      {"with a byte-order mark", "\xEF\xBB\xBF" + good, PanelStateRead::valid},
      {"truncated", good.substr(0, good.size() - 3), PanelStateRead::malformed},
      {"not an object", "[1,2]", PanelStateRead::malformed},
      {"empty", "", PanelStateRead::malformed},
      {"flag as text", R"({"pid":4242,"ts":1,"reception_running":"yes","risk_paused":false,)"
                       R"("verification_pending":false,"authorization_ended":false,"waiting_for_seller":0})",
       PanelStateRead::malformed},
      {"no time", R"({"pid":4242,"reception_running":true,"risk_paused":false,)"
                  R"("verification_pending":false,"authorization_ended":false,"waiting_for_seller":0})",
       PanelStateRead::malformed},
      {"negative count", R"({"pid":4242,"ts":1,"reception_running":true,"risk_paused":false,)"
                         R"("verification_pending":false,"authorization_ended":false,"waiting_for_seller":-1})",
       PanelStateRead::malformed},
      {"no pid", R"({"ts":1,"reception_running":true,"risk_paused":false,)"
                 R"("verification_pending":false,"authorization_ended":false,"waiting_for_seller":0})",
       PanelStateRead::malformed},
  };
  for (const auto& c : cases) {
    // Cast to int so that a mismatch prints as plain numbers.
    EXPECT_EQ(static_cast<int>(parse_panel_facts(c.text).read), static_cast<int>(c.read)) << c.what;
  }
  const PanelFacts facts = parse_panel_facts(good);
  EXPECT_EQ(facts.pid, 4242u);
  EXPECT_TRUE(facts.reception_running);
  EXPECT_EQ(facts.waiting_for_seller, 2u);
}

// Before anything is written, both files are absent, and that is reported as a missing heartbeat
// and a missing panel document instead of an error.
TEST(TrayState, ReadsBothFilesFromTheSupervisorFolder) {
  ScratchDir root;
  const DesktopLayout layout = user_data_layout(root.path());
  EXPECT_FALSE(read_tray_facts(layout, kNow).heartbeat.has_value());
  EXPECT_EQ(read_tray_facts(layout, kNow).panel.read, PanelStateRead::missing);

  write_file(layout.heartbeat_file(),
             R"({"pid":1,"child_pid":4242,"role":"supervisor","status":"running","ts":1800000000.0})");
  // The pid equals the heartbeat's child_pid and the document is 1 s old at kNow, so it counts.
  // Reception is stopped too, but the pending verification takes precedence.
  write_file(layout.desktop_state_file(),
             R"({"pid":4242,"ts":1799999999.0,"reception_running":false,"risk_paused":false,)"
             R"("verification_pending":true,"authorization_ended":false,"waiting_for_seller":0})");
  const TrayFacts facts = read_tray_facts(layout, kNow);
  ASSERT_TRUE(facts.heartbeat.has_value());
  EXPECT_EQ(facts.heartbeat->child_pid, 4242u);
  const TrayState state = decide_tray_state(facts);
  EXPECT_EQ(state.kind, TrayStateKind::marketplace_paused);
  EXPECT_EQ(state.pause_reason, "verification");

  // The fresh heartbeat stays in place, so this half-written document alone turns the state to
  // unknown. A missing document would give panel_starting instead.
  write_file(layout.desktop_state_file(), "{\"pid\":4242,");
  EXPECT_EQ(decide_tray_state(read_tray_facts(layout, kNow)).kind, TrayStateKind::unknown);
}

}  // namespace
}  // namespace korvel
