/*
 * Describes the host by joining four uname fields with spaces, or says "unknown" on failure.
 */
#include <sys/utsname.h>

#include "korvel/diagnostics/bundle.h"

namespace korvel {

std::string os_description() {
  struct utsname name {};
  if (uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + " " + name.release + " " + name.version + " " + name.machine;
}

}  // namespace korvel
