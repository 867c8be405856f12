/*
 * Signs the window in by running an embedded script in it after a delay.
 * schedule_desktop_login_verification sleeps on a detached thread and then calls
 * verify_desktop_login, which reads the settings file, takes the key and login name from it and
 * evaluates the finished script in the window. Because the file is read after the delay, the
 * values are those in force at that moment. A missing key or a refused script ends in a supervisor
 * log line and is not retried.
 */
#include "desktop_login_verification.h"

#include <thread>

#include "fatal.h"
#include "korvel/state/env_settings.h"
#include "korvel/json/json_io.h"
#include "korvel/health/panel_health.h"
#include "korvel/state/state_files.h"
#include "korvel/ui/embedded_files.h"

// The scripts of shell/src/scripts, compiled in.
namespace korvel::shell_scripts {
std::span<const korvel::EmbeddedFile> files();
}

namespace korvel {
namespace {

std::string_view login_function_source() {
  const EmbeddedFile* file = find_embedded_file(shell_scripts::files(), "desktop_login_verification.js");
  // The script is part of the program, so its absence is a build error and ends the process.
  if (!file) fatal_error("the desktop login verification script is not compiled in");
  // The view borrows the embedded bytes and carries their length, so no terminating zero is
  // needed.
  return {reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()};
}

// JSON encoding adds the quotes and escapes what is inside: the text a"b becomes "a\"b", which
// stays one script literal.
std::string js_string(std::string_view text) { return to_compact_json(Json(std::string(text))); }

}  // namespace

std::string admin_login_email(std::string_view settings_text, const HostEnv& env) {
  std::optional<std::string> name = find_env_setting(settings_text, kAdminLoginEmailSetting);
  // The variable is asked only when the file does not name the setting. A value of blanks in the
  // file therefore gives the default name, even if the variable holds another one.
  if (!name) name = env.get_env(kAdminLoginEmailSetting);
  const std::string trimmed = name ? trim_white_space(*name) : std::string();
  return trimmed.empty() ? std::string(kDefaultAdminLoginEmail) : trimmed;
}

std::string desktop_login_script(std::string_view email, std::string_view password) {
  return "(" + std::string(login_function_source()) + ")(" + js_string(email) + ", " + js_string(password) + ", " +
         js_string(kPanelOrigin) + ");";
}

void verify_desktop_login(ui::Window& window, const std::string& user_data_root, const HostEnv& env) {
  const Result<std::string> settings = read_env_settings_text(env_settings_path(user_data_root));
  const std::optional<std::string> key =
      settings ? find_env_setting(*settings, kAdminMasterKeySetting) : std::nullopt;
  // A key can exist only if the settings were read, so this check also makes the later use of
  // *settings valid.
  if (!key) {
    (void)append_supervisor_log(user_data_root, kLoginKeyMissingLog);
    return;
  }
  const std::string script = desktop_login_script(admin_login_email(*settings, env), *key);
  if (auto handed = window.eval(script); !handed) {
    (void)append_supervisor_log(user_data_root, std::string(kLoginEvalFailedLog) + handed.error());
  }
}

void schedule_desktop_login_verification(std::shared_ptr<ui::Window> window, std::string user_data_root,
                                         std::chrono::milliseconds delay, HostEnv env) {
  start_detached_thread("desktop login verification",
                        [window = std::move(window), user_data_root = std::move(user_data_root), delay,
                         env = std::move(env)] {
                          // The sleep blocks only this worker; the captured shared pointer keeps
                          // the window object alive meanwhile.
                          std::this_thread::sleep_for(delay);
                          verify_desktop_login(*window, user_data_root, env);
                        });
}

}  // namespace korvel
