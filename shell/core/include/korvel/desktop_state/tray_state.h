#pragma once
// What the tray shows: one state of the reception, decided from plain facts
// that two files carry. The supervisor's heartbeat (supervisor/
// supervisor_heartbeat.json, this shell's or the owning instance's) says
// whether a panel runtime is starting, running or has failed; the panel's
// desktop state (supervisor/desktop_state.json, rewritten by the panel every
// 2 seconds) says what the reception is doing. The decision is a pure
// function of the facts; reading them is separate, so that tests can give the
// decision every combination.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/paths/desktop_layout.h"

namespace korvel {

// A heartbeat older than this says nothing about the supervisor (it refreshes
// it every 5 seconds).
inline constexpr double kTrayHeartbeatMaxAgeSeconds = 30.0;
// The panel rewrites its state every 2 seconds; older than this, the panel is
// not writing any more, and its last word is not shown as the present.
inline constexpr double kDesktopStateMaxAgeSeconds = 10.0;
// A document dated this far in the future was not written by this clock.
inline constexpr double kDesktopStateMaxAheadSeconds = 5.0;
// How often the shell reads the two files.
inline constexpr int kTrayWatchIntervalMilliseconds = 1000;

enum class TrayStateKind {
  panel_starting,         // the supervisor starts the panel; the panel has not reported yet
  panel_failed,           // the supervisor gave up on the panel
  reception_running,      // the bot answers buyers
  reception_stopped,      // the bot is not running (stopped by the seller, or never started)
  marketplace_paused,     // the marketplace paused the shop: a risk pause or a verification
  authorization_ended,    // the marketplace ended the authorisation: the seller must scan again
  unknown,                // the facts cannot be trusted (missing, malformed or stale files)
};

// The heartbeat as read: nothing when the file is missing, unreadable, not an
// object, or has no text status.
struct HeartbeatFacts {
  std::string status;                       // "initializing", "activating", "running", "failed"
  std::optional<std::uint32_t> child_pid;   // the panel runtime process the supervisor started
  std::optional<double> ts;                 // when it was written
};

// The panel's document as read.
enum class PanelStateRead { missing, malformed, valid };
struct PanelFacts {
  PanelStateRead read = PanelStateRead::missing;
  std::optional<std::uint32_t> pid;  // the panel's process (the runtime the supervisor started)
  double ts = 0;
  bool reception_running = false;
  bool risk_paused = false;
  bool verification_pending = false;
  bool authorization_ended = false;
  std::uint64_t waiting_for_seller = 0;  // taken-over conversations whose buyer wrote last
};

struct TrayFacts {
  std::optional<HeartbeatFacts> heartbeat;
  PanelFacts panel;
  double now = 0;
};

struct TrayState {
  TrayStateKind kind = TrayStateKind::unknown;
  std::string pause_reason;          // "risk" or "verification" for marketplace_paused
  std::uint64_t waiting_for_seller = 0;
  bool operator==(const TrayState&) const = default;
};

// The decision, in this order:
// 1. no heartbeat, or one older than kTrayHeartbeatMaxAgeSeconds → unknown;
// 2. heartbeat status "failed" → panel_failed;
// 3. no panel document, or one of another process than the heartbeat's
//    child (left by an earlier run) → panel_starting;
// 4. a malformed panel document, or one older than kDesktopStateMaxAgeSeconds
//    (or dated ahead) → unknown, never an old "running";
// 5. authorisation ended → authorization_ended; a risk pause or a pending
//    verification → marketplace_paused (reason "risk" first); the reception
//    running → reception_running; otherwise reception_stopped.
TrayState decide_tray_state(const TrayFacts& facts);

// The facts as they are on disk now: the heartbeat and the panel's document
// under the layout's supervisor folder. A path that is a link, or a file that
// is not valid UTF-8 JSON (a leading byte-order mark is skipped), reads as
// missing (heartbeat) or malformed (panel document).
TrayFacts read_tray_facts(const DesktopLayout& layout, double now);

// The facts of a panel document's text (for the reader and for tests).
PanelFacts parse_panel_facts(std::string_view text);

// The seller's words for a state, and the tooltip: the product name, the
// state, and the count of conversations waiting for the seller when there are any.
std::string tray_state_text(const TrayState& state);
std::string tray_tooltip(std::string_view product_name, const TrayState& state);
// The icon of a state among the compiled-in icons ("icons/tray/running.png").
std::string tray_icon_path(TrayStateKind kind);
// A stable name for logs and tests ("reception_running").
std::string_view tray_state_name(TrayStateKind kind);

}  // namespace korvel
