#include <cerrno>
#include <cstring>
#include <string>

#include "korvel/result.h"
#include "korvel/text/utf8_text.h"

namespace korvel {

std::string os_error_text(int os_code) {
  char buffer[256] = {};
  // GNU strerror_r returns the text (possibly not in `buffer`).
  const char* text = strerror_r(os_code, buffer, sizeof buffer);
  return utf8_lossy(text ? text : "Unknown error");
}

int last_os_error() { return errno; }

}  // namespace korvel
