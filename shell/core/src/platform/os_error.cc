/*
 * Joins context, system text and code into one Error, for example "cannot open: <text> (os error
 * 2)".
 */
#include <string>

#include "korvel/result.h"

namespace korvel {

Error os_error(int os_code, std::string_view what) {
  std::string message(what);
  if (!message.empty()) message += ": ";
  message += os_error_text(os_code);
  message += " (os error " + std::to_string(os_code) + ")";
  return Error{std::move(message), os_code};
}

}  // namespace korvel
