#pragma once
// Notifications the panel hands to the shell: one JSON file per event in
// supervisor/desktop_notifications/ (written by the panel with a temporary
// name and a rename; the shell reads each ".json" file and deletes it). The
// panel has already applied the seller's off switches and quiet hours; the
// shell groups what arrives close together into one notification per kind
// and keeps a pause between two notifications of a kind, so that a burst of
// hand-overs is one notification with a count.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/paths/desktop_layout.h"

namespace korvel {

// Kinds of notification ("kind" in the file).
inline constexpr std::string_view kNotifyHandover = "handover";               // a conversation handed to the seller
inline constexpr std::string_view kNotifyBusinessAlert = "business_alert";    // an alert rule marked for notification
inline constexpr std::string_view kNotifyMarketplacePause = "marketplace_pause";  // risk pause or verification
inline constexpr std::string_view kNotifyAuthorizationEnded = "authorization_ended";

// Events gathered for this long after the first of a group are shown together.
inline constexpr double kNotifyGatherSeconds = 2.0;
// At most one notification of a kind in this long; what arrives meanwhile is
// shown, counted, when it is over.
inline constexpr double kNotifyKindPauseSeconds = 30.0;
// A file older than this (the shell was not running) is dropped unseen.
inline constexpr double kNotifyMaxAgeSeconds = 600.0;
// Longest texts taken from a file (longer ones are cut).
inline constexpr std::size_t kNotifyTitleMaxChars = 80;
inline constexpr std::size_t kNotifyBodyMaxChars = 300;

struct PanelNotification {
  std::string kind;
  std::string title;
  std::string body;
  std::string conversation_id;  // empty when the event has no conversation
  double created_at = 0;
};

// One notification file's text; nothing when it is not a valid notification
// (not an object, unknown kind, missing or non-text fields, no time).
std::optional<PanelNotification> parse_panel_notification(std::string_view text);

// Reads, deletes and returns the notifications waiting in the folder, oldest
// name first. Files that are not plain ".json" files (links, folders,
// temporary names) are left alone; invalid ones are deleted and counted.
struct ClaimedNotifications {
  std::vector<PanelNotification> valid;
  int invalid = 0;
};
ClaimedNotifications claim_panel_notifications(const DesktopLayout& layout);

struct ShownNotification {
  std::string kind;
  std::string title;
  std::string body;
  std::string target;  // the conversation to open (the newest of the group)
  int count = 1;
  bool operator==(const ShownNotification&) const = default;
};

// The grouping and pacing per kind, with the time given by the caller.
class NotificationPacer {
 public:
  // Takes an event; a stale one (older than kNotifyMaxAgeSeconds) is dropped
  // and false returned.
  bool add(const PanelNotification& event, double now);
  // The notifications due now (each group once its gathering time is over
  // and the kind's pause has passed).
  std::vector<ShownNotification> due(double now);

 private:
  struct Group {
    std::string kind;
    std::vector<PanelNotification> events;
    double first_at = 0;
  };
  std::vector<Group> groups_;
  std::vector<std::pair<std::string, double>> last_shown_;  // kind, when
};

// The text of a group: a single event as it came; several as a count
// ("12 位买家等待人工回复" for hand-overs, the kind's summary otherwise).
ShownNotification summarise_group(std::string_view kind, const std::vector<PanelNotification>& events);

}  // namespace korvel
