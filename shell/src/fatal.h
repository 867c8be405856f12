#pragma once
// Fatal errors of the shell: the message goes to standard error and the whole
// process ends at once.
#include <functional>
#include <string_view>

namespace korvel {

[[noreturn]] void fatal_error(std::string_view message);

// Starts a detached worker thread; a thread that cannot be started is fatal.
void start_detached_thread(std::string_view name, std::function<void()> body);

}  // namespace korvel
