/*
 * Builds one-line scripts for the startup page and evaluates them in the window. Texts go in as
 * JSON, so quotes and line breaks in an error message do not break the script. A status is sent
 * once, while an error can be repeated from a detached thread.
 */
#include "startup_status.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "fatal.h"

namespace korvel {
namespace {

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string startup_status_script(std::string_view text) {
  return "window.__korvelStartupSetStatus && window.__korvelStartupSetStatus(" +
         json_text(nlohmann::ordered_json(std::string(text))) + ");";
}

std::string startup_error_object(std::string_view error, std::string_view log_path) {
  // ordered_json keeps insertion order, so the keys come out as assigned here.
  nlohmann::ordered_json object;
  object["error"] = std::string(error);
  object["logPath"] = std::string(log_path);
  object["hint"] = std::string(kStartupHint);
  return json_text(object);
}

std::string startup_error_script(std::string_view error, std::string_view log_path) {
  return "window.__korvelStartupSetError && window.__korvelStartupSetError(" +
         startup_error_object(error, log_path) + ");";
}

void set_startup_status(ui::Window& window, std::string_view text) {
  (void)window.eval(startup_status_script(text));
}

void set_startup_error(ui::Window& window, std::string_view error, std::string_view log_path) {
  (void)window.eval(startup_error_script(error, log_path));
}

void set_startup_error_reliably(std::shared_ptr<ui::Window> window, std::string error, std::string log_path,
                                RepeatSchedule schedule) {
  // The thread owns the strings and shares the window, so they stay valid after the caller
  // returns.
  start_detached_thread("start-up error repeater", [window = std::move(window), error = std::move(error),
                                                    log_path = std::move(log_path), schedule] {
    for (int i = 0; i < schedule.times; ++i) {
      set_startup_error(*window, error, log_path);
      // The pause also follows the last pass: 10 passes of 300 ms keep the window referenced for
      // about 3 seconds.
      std::this_thread::sleep_for(schedule.pause);
    }
  });
}

}  // namespace korvel
