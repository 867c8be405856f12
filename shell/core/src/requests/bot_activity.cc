/*
 * Judges whether the bot may be interrupted, from the service's pid file and the activity report
 * it leaves in the user-data root. The pid is settled first: without a live process the verdict is
 * idle and the report is not read. Once the process is known to run, a missing, malformed or stale
 * report gives unknown-running instead of idle. The probe supplies the clock and the process test,
 * so both can be replaced.
 */
#include "korvel/requests/bot_activity.h"

#include <cmath>
#include <limits>

#include "korvel/json/json_documents.h"
#include "korvel/json/json_fields.h"
#include "korvel/paths/desktop_layout.h"
#include "korvel/process/process_exists.h"
#include "korvel/state/state_files.h"
#include "korvel/platform/host_env.h"
#include "korvel/paths/path_rules.h"

namespace korvel {
namespace {

bool is_absent_null_or_number(const Json& report, const char* key) {
  const auto it = report.find(key);
  return it == report.end() || it->is_null() || it->is_number();
}

// A whole number from 0 to 2^63 - 1 written without a fraction.
bool is_session_count(const Json& value) {
  const std::optional<std::uint64_t> count = non_negative_integer(value);
  return count && *count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

std::string verdict(std::string_view text) { return std::string(text); }

}  // namespace

BotActivityProbe system_bot_activity_probe() {
  return {[] { return get_timestamp(); }, [](std::uint32_t pid) { return process_exists(pid); }};
}

// Accepts digits with one optional leading plus: "+123" followed by a newline gives 123, while
// "-1", "12a" and "4294967296" give nothing.
std::optional<std::uint32_t> parse_service_pid(std::string_view content) {
  const std::string trimmed = trim_white_space(content);
  std::string_view digits = trimmed;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value at or below 4294967295 before the next multiplication,
    // so the 64-bit arithmetic cannot overflow.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string evaluate_bot_activity(std::string_view user_data_root, const BotActivityProbe& probe) {
  const DesktopLayout layout = user_data_layout(user_data_root);
  const auto pid_text = read_utf8_file(layout.service_pid_file());
  if (!pid_text) return verdict(kBotIdle);
  const auto pid = parse_service_pid(*pid_text);
  if (!pid) return verdict(kBotIdle);
  if (!probe.process_exists(*pid)) return verdict(kBotIdle);

  const auto parsed = read_json_file(layout.bot_activity_file());
  if (!parsed || !parsed->is_object()) return verdict(kBotUnknownRunning);
  const Json& report = *parsed;

  if (!is_absent_null_or_number(report, "pid")) return verdict(kBotUnknownRunning);
  const auto sessions = report.find("active_sessions");
  if (sessions == report.end() || !is_session_count(*sessions)) return verdict(kBotUnknownRunning);
  if (!is_absent_null_or_number(report, "busy_until")) return verdict(kBotUnknownRunning);
  const auto ts = report.find("ts");
  if (ts == report.end() || !ts->is_number()) return verdict(kBotUnknownRunning);

  const double now = probe.now();
  const double age = now - ts->get<double>();
  // NaN needs its own test because both comparisons are false for it. A slightly negative age is
  // tolerated up to the limit, for a report stamped ahead of this clock.
  if (std::isnan(age) || age < -kBotReportMaxAheadSeconds || age > kBotReportMaxAgeSeconds) {
    return verdict(kBotUnknownRunning);
  }
  // The dereference relies on is_session_count having accepted the value above.
  if (*non_negative_integer(*sessions) != 0) return verdict(kBotBusy);
  const auto busy_until = report.find("busy_until");
  // A busy_until equal to now has already run out.
  if (busy_until != report.end() && busy_until->is_number() && busy_until->get<double>() > now) {
    return verdict(kBotBusy);
  }
  return verdict(kBotIdle);
}

std::string evaluate_bot_activity(std::string_view user_data_root) {
  return evaluate_bot_activity(user_data_root, system_bot_activity_probe());
}

}  // namespace korvel
