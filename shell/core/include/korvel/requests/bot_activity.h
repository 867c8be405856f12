#pragma once
// Whether the auto-reply bot is in the middle of a conversation, read from
// the files the bot keeps under the user-data root: `logs/service.pid` (its
// process id) and `supervisor/bot_activity.json` (its activity report).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Verdicts.
inline constexpr std::string_view kBotIdle = "idle";
inline constexpr std::string_view kBotBusy = "busy";
inline constexpr std::string_view kBotUnknownRunning = "unknown_running";

// A report is current while now - ts lies within these bounds (inclusive).
inline constexpr double kBotReportMaxAheadSeconds = 10.0;
inline constexpr double kBotReportMaxAgeSeconds = 60.0;

// What the evaluation asks of the outside world; tests replace either part.
struct BotActivityProbe {
  std::function<double()> now;                          // seconds since the Unix epoch
  std::function<bool(std::uint32_t)> process_exists;    // does process N exist?
};

// The real clock (`get_timestamp`) and the platform's process query.
BotActivityProbe system_bot_activity_probe();

// Parses the content of `service.pid`: surrounding white space removed, an
// optional single leading "+", then decimal digits only, fitting an unsigned
// 32-bit number.
std::optional<std::uint32_t> parse_service_pid(std::string_view content);

// Condenses the bot's files into "idle", "busy" or "unknown_running". Never
// fails: a missing or malformed file, an absent process or a stale report each
// map to a verdict.
// `user_data_root` is path text (see path_rules.h).
std::string evaluate_bot_activity(std::string_view user_data_root, const BotActivityProbe& probe);
std::string evaluate_bot_activity(std::string_view user_data_root);

}  // namespace korvel
