#pragma once
// Time and console lines as the supervisor and the managed shutdown see them.
// The shell uses the real monotonic clock and its standard streams; tests
// inject a clock that advances on its own and collect the lines.
#include <chrono>
#include <functional>
#include <string_view>

namespace korvel {

struct SupervisionClock {
  using time_point = std::chrono::steady_clock::time_point;
  std::function<time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep_for;

  // The steady clock and a real sleep.
  static SupervisionClock real();
};

// Where diagnostics meant for the shell's standard streams go. Each call gets
// one line without its line feed.
struct ConsoleLines {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  // Lines dropped (library default; the shell passes its standard streams).
  static ConsoleLines none();
};

}  // namespace korvel
