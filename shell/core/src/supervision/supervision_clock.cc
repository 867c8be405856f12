/*
 * Provides the real clock on monotonic time, which wall-clock changes cannot shift, and console
 * sinks left unset.
 */
#include "korvel/supervision/supervision_clock.h"

#include <thread>

namespace korvel {

SupervisionClock SupervisionClock::real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

ConsoleLines ConsoleLines::none() { return {}; }

}  // namespace korvel
