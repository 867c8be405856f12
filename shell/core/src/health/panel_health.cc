/*
 * Judges the panel's health from two sources: a live HTTP answer and the status stored in the
 * supervisor heartbeat. The probe sends a fixed request and hands the raw answer to
 * check_health_answer(), which needs no network itself.
 */
#include "korvel/health/panel_health.h"

#include "korvel/platform/file_read.h"
#include "korvel/json/json_fields.h"
#include "korvel/state/state_files.h"
#include "korvel/text/utf8_text.h"

namespace korvel {

Result<void> check_health_answer(std::string_view answer) {
  if (!is_valid_utf8(answer)) return fail("the answer is not UTF-8 text");
  if (answer.size() < kShortestHealthyAnswer) {
    return fail("the answer is too short (" + std::to_string(answer.size()) + " bytes)");
  }
  if (!answer.starts_with("HTTP/1.1 200") && !answer.starts_with("HTTP/1.0 200")) {
    // Only the first line is quoted in the error; without a line break, the whole answer is.
    const std::string_view status_line = answer.substr(0, answer.find_first_of("\r\n"));
    return fail("the answer is not 200: " + std::string(status_line));
  }
  return {};
}

Result<void> probe_panel_health(const TcpEndpoint& endpoint, std::chrono::milliseconds io_timeout) {
  Result<std::string> answer = tcp_exchange(endpoint, kHealthProbeRequest, io_timeout);
  if (!answer) return std::unexpected(answer.error());
  return check_health_answer(*answer);
}

// False covers both a status other than "failed" and a heartbeat that is missing, unreadable or
// not an object, so it is no proof of health.
bool heartbeat_reports_failed(std::string_view user_data_root) {
  Result<std::string> text = read_file_bytes(supervisor_heartbeat_path(user_data_root));
  // The heartbeat is the shell's own document: plain JSON, no byte-order mark.
  if (!text || text->starts_with("\xEF\xBB\xBF")) return false;
  const Json document = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return false;
  return string_field_is(document, "status", "failed");
}

}  // namespace korvel
