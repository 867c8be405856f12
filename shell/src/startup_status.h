#pragma once
// The shell's side of the startup page: one-line scripts that call the page's
// functions, each first testing that the function exists, so a script that
// lands on any other page does nothing.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/ui/app.h"

namespace korvel {

inline constexpr std::string_view kStartupHint =
    "不要重复打开应用；请先查看 supervisor.log，确认 Panel 后台是否启动成功。";

// "window.__korvelStartupSetStatus && window.__korvelStartupSetStatus(<text as JSON>);"
std::string startup_status_script(std::string_view text);
// The error object {"error","logPath","hint"} as compact JSON; ill-formed UTF-8 becomes U+FFFD.
std::string startup_error_object(std::string_view error, std::string_view log_path);
// "window.__korvelStartupSetError && window.__korvelStartupSetError(<error object>);"
std::string startup_error_script(std::string_view error, std::string_view log_path);

// Hand the script to the window; an evaluation error is dropped.
void set_startup_status(ui::Window& window, std::string_view text);
void set_startup_error(ui::Window& window, std::string_view error, std::string_view log_path);

struct RepeatSchedule {
  int times;
  std::chrono::milliseconds pause;
};
// The start-up error repeater: 10 evaluations, 300 ms apart (the page may not
// have loaded at the first).
inline constexpr RepeatSchedule kStartupErrorRepeat{10, std::chrono::milliseconds(300)};

// Starts the detached repeater thread and returns. A thread that cannot be
// started ends the process.
void set_startup_error_reliably(std::shared_ptr<ui::Window> window, std::string error, std::string log_path,
                                RepeatSchedule schedule = kStartupErrorRepeat);

}  // namespace korvel
