#pragma once
// Error values. Library code returns these instead of throwing or printing;
// the caller decides what to log and how to word it for the user.

#include <expected>
#include <string>
#include <string_view>

namespace korvel {

struct Error {
  // Human-readable text, UTF-8. For operating-system failures it names the
  // operation and the path and ends with the system's own text and code,
  // e.g. "cannot open '/x/y': No such file or directory (os error 2)".
  std::string message;
  // errno on POSIX, GetLastError() on Windows; 0 when the error did not
  // come from the operating system.
  int os_code = 0;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// An error that did not come from the operating system.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), 0});
}

// The operating system's own text for an error code (strerror on POSIX,
// FormatMessageW on Windows), as UTF-8 without a trailing line break.
std::string os_error_text(int os_code);

// The calling thread's last error code (errno / GetLastError()).
int last_os_error();

// An operating-system error: "<what>: <system text> (os error N)".
// `what` names the operation and, where there is one, the path; path bytes
// that are not UTF-8 appear as U+FFFD.
Error os_error(int os_code, std::string_view what);

// The same error wrapped for returning from a Result function.
inline std::unexpected<Error> fail_os(int os_code, std::string_view what) {
  return std::unexpected(os_error(os_code, what));
}

}  // namespace korvel
