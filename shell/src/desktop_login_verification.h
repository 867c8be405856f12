#pragma once
// Desktop login verification: an optional start-up aid that signs the window
// in to the panel service as its built-in administrator, right after the
// health gate has opened the panel, so that the window lands in the workbench
// instead of on the login form. A failed login shows as the page title
// "DESKTOP_LOGIN_VERIFY_FAILED", a console message and, when the window
// refuses the script, a supervisor log line.
//
// The administrator key is never kept by the shell: it is read from the
// panel's settings file at the moment of use, and the login script posts it
// only from a page of the panel's own origin.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/platform/host_env.h"
#include "korvel/ui/app.h"

namespace korvel {

// The login name of the panel's built-in administrator: the setting
// ADMIN_LOGIN_EMAIL, with the panel's own default.
inline constexpr std::string_view kAdminLoginEmailSetting = "ADMIN_LOGIN_EMAIL";
inline constexpr std::string_view kDefaultAdminLoginEmail = "admin@tarnbo.local";
inline constexpr std::string_view kAdminMasterKeySetting = "ADMIN_MASTER_KEY";

inline constexpr std::string_view kLoginKeyMissingLog = "desktop login verification failed: ADMIN_MASTER_KEY missing";
inline constexpr std::string_view kLoginEvalFailedLog = "desktop login verification eval failed: ";
inline constexpr std::string_view kLoginFailedTitle = "DESKTOP_LOGIN_VERIFY_FAILED";

inline constexpr std::chrono::milliseconds kDesktopLoginDelay{1800};

// The login name as the panel service sees it: the settings file's value
// when the file names the setting (the panel loads the file over its
// inherited environment), else the inherited variable; the default when that
// is blank.
std::string admin_login_email(std::string_view settings_text, const HostEnv& env);

// The login script: the embedded asynchronous function applied to the login
// name, the key and the panel's origin, each as a JSON string literal.
std::string desktop_login_script(std::string_view email, std::string_view password);

// Steps after the delay, on the calling thread: reads the settings file of
// `user_data_root`, and evaluates the login script in the window, or logs
// why it could not.
void verify_desktop_login(ui::Window& window, const std::string& user_data_root, const HostEnv& env);

// Starts the login verification thread (the delay, then verify_desktop_login)
// and returns at once. A thread that cannot be started ends the process.
void schedule_desktop_login_verification(std::shared_ptr<ui::Window> window, std::string user_data_root,
                                         std::chrono::milliseconds delay = kDesktopLoginDelay,
                                         HostEnv env = process_host_env());

}  // namespace korvel
