#pragma once
// Automatic sign-in of the desktop window. By default the window never shows
// the panel's login form: once the health gate has passed, the shell asks the
// panel service for a one-time sign-in link (posting the administrator's
// login name and key, read from the settings file at that moment, over
// loopback) and opens the workbench through that link instead of at "/". The
// setting DESKTOP_AUTO_LOGIN in the settings file turns this off ("0",
// "false", "no" or "off"); then the window opens "/" and the panel shows its
// login form. The key never reaches the window: the link holds only a random
// single-use token.
#include <chrono>
#include <string>
#include <string_view>

#include "korvel/platform/host_env.h"
#include "korvel/result.h"
#include "korvel/platform/tcp_exchange.h"

namespace korvel {

inline constexpr std::string_view kDesktopAutoLoginSetting = "DESKTOP_AUTO_LOGIN";
inline constexpr std::string_view kOneTimeLinkPath = "/api/login/one-time-link";
inline constexpr std::string_view kOneTimeLinkPrefix = "/login/once?token=";
inline constexpr std::string_view kDesktopSignInOff = "desktop sign-in is switched off";
inline constexpr std::string_view kDesktopSignInNoKey = "ADMIN_MASTER_KEY missing";
inline constexpr std::chrono::milliseconds kDesktopSignInIoTimeout{3000};

// On unless the settings name DESKTOP_AUTO_LOGIN with "0", "false", "no" or
// "off" (any case, white space around ignored).
bool desktop_auto_login_enabled(std::string_view settings_text);

// application/x-www-form-urlencoded encoding of one value.
std::string form_encode(std::string_view value);

// The HTTP request that asks the panel for a one-time link.
std::string one_time_link_request(std::string_view email, std::string_view key);

// The link's path from the panel's answer: a 200 answer whose JSON body has
// "success" true and a "url" that begins with "/login/once?token=" and holds
// only URL-safe characters; an error saying what was wrong otherwise.
Result<std::string> parse_one_time_link_answer(std::string_view answer);

// The address the window opens: the panel's origin plus a fresh one-time link.
// Errors: the setting turned it off (kDesktopSignInOff), no key in the
// settings file, the panel's refusal or an unreadable answer.
Result<std::string> desktop_sign_in_address(const TcpEndpoint& panel, const std::string& user_data_root,
                                            const HostEnv& env,
                                            std::chrono::milliseconds io_timeout = kDesktopSignInIoTimeout);

}  // namespace korvel
