/*
 * Words an exit status for messages, as a signal or an exit code.
 */
#include "korvel/process/child_process.h"

#include <cstdio>

namespace korvel {

std::string exit_status_text(const ExitStatus& status) {
  if (status.kind == ExitStatus::Kind::signal) return "signal: " + std::to_string(status.value);
  // Codes with the top bit set are shown in hex: 3221225477 reads as 0xc0000005.
  if ((status.value & 0x80000000u) != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(status.value));
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(status.value);
}

}  // namespace korvel
