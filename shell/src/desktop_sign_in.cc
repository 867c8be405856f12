/*
 * Gets the address that opens the workbench already signed in. desktop_sign_in_address reads the
 * settings file, stops early if sign-in is off or no key is present, posts login name and key to
 * the panel in one TCP exchange, and appends the link from the answer to the panel's origin. Each
 * failing step returns an error at once, and the caller chooses what to open instead. The request
 * builder and the answer parser do no input or output of their own.
 */
#include "desktop_sign_in.h"

#include <algorithm>
#include <cctype>

#include "desktop_login_verification.h"
#include "korvel/state/env_settings.h"
#include "korvel/json/json_io.h"
#include "korvel/health/panel_health.h"

namespace korvel {
namespace {

std::string lower_trimmed(std::string_view text) {
  std::string value = trim_white_space(std::string(text));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can have.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value;
}

// Serves two purposes: the characters form_encode leaves as they are, and the only ones accepted
// in a link's token.
bool url_safe(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

bool desktop_auto_login_enabled(std::string_view settings_text) {
  const std::optional<std::string> value = find_env_setting(settings_text, kDesktopAutoLoginSetting);
  if (!value) return true;
  const std::string v = lower_trimmed(*value);
  // Just these four words switch sign-in off. " OFF " becomes "off" and does so; an empty or
  // unknown value leaves it on.
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    if (url_safe(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // The unsigned conversion keeps the table index in 0 to 15 for bytes above 0x7F. For '@',
      // 0x40, the high half is 4 and the low half 0, giving "%40"; a two-byte UTF-8 character
      // becomes two such groups.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string one_time_link_request(std::string_view email, std::string_view key) {
  // Both values are encoded, so an '&' or '=' inside the key cannot split the form. The fixed
  // "%2F" is an encoded "/".
  const std::string body = "email=" + form_encode(email) + "&password=" + form_encode(key) + "&next=%2F";
  return std::string("POST ") + std::string(kOneTimeLinkPath) +
         " HTTP/1.1\r\n"
         "Host: 127.0.0.1:8765\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "Accept: application/json\r\n"
         "Connection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

Result<std::string> parse_one_time_link_answer(std::string_view answer) {
  // The blank line ends the headers, and what follows its four characters is taken as the body.
  // Finding it also guarantees that the search for the first line end below succeeds.
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return fail("the panel's answer has no body");
  const std::string_view status_line = answer.substr(0, answer.find("\r\n"));
  if (!status_line.starts_with("HTTP/1.1 200") && !status_line.starts_with("HTTP/1.0 200")) {
    // At most 40 characters of the status line go into the message, which keeps the log line
    // short.
    return fail("the panel refused the sign-in: " + std::string(status_line.substr(0, 40)));
  }
  // With exceptions off, malformed text gives a discarded value that is not an object, so the next
  // check handles it. There, contains must come before each lookup, because reading a missing key
  // of a const object is undefined. "success" must be the boolean true; the string "true" is
  // refused.
  const Json body = Json::parse(answer.substr(head_end + 4), nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("success") || body["success"] != true || !body.contains("url") ||
      !body["url"].is_string()) {
    return fail("the panel's sign-in answer is not usable");
  }
  const std::string url = body["url"].get<std::string>();
  // Demands the prefix, at least one character after it, and only url_safe characters in the rest.
  // "/login/once?token=" alone fails, and so does a token with '%', '&' or '/'.
  if (!url.starts_with(kOneTimeLinkPrefix) || url.size() == kOneTimeLinkPrefix.size() ||
      !std::all_of(url.begin() + static_cast<std::ptrdiff_t>(kOneTimeLinkPrefix.size()), url.end(), url_safe)) {
    return fail("the panel's sign-in link has an unexpected form");
  }
  return url;
}

Result<std::string> desktop_sign_in_address(const TcpEndpoint& panel, const std::string& user_data_root,
                                            const HostEnv& env, std::chrono::milliseconds io_timeout) {
  const Result<std::string> settings = read_env_settings_text(env_settings_path(user_data_root));
  // run_panel_health_gate compares this message, and the missing-key one below, to decide whether
  // to log, so both must stay exactly the constants.
  if (settings && !desktop_auto_login_enabled(*settings)) return fail(std::string(kDesktopSignInOff));
  const std::optional<std::string> key =
      settings ? find_env_setting(*settings, kAdminMasterKeySetting) : std::nullopt;
  // Settings that cannot be read also end here, since they leave the key unset; an empty key
  // counts as missing.
  if (!key || key->empty()) return fail(std::string(kDesktopSignInNoKey));
  const Result<std::string> answer =
      tcp_exchange(panel, one_time_link_request(admin_login_email(*settings, env), *key), io_timeout);
  if (!answer) return fail("sign-in request failed: " + answer.error().message);
  const Result<std::string> link = parse_one_time_link_answer(*answer);
  if (!link) return std::unexpected(link.error());
  // The checked link starts with "/", so it follows the origin directly.
  return std::string(kPanelOrigin) + *link;
}

}  // namespace korvel
