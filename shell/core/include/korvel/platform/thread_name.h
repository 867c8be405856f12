#pragma once
// Names the calling thread as process tools show it (top -H, ps -L, a
// debugger), so the shell's worker threads can be told apart. At most 15
// bytes are kept on Linux; failures are ignored.
#include <string_view>

namespace korvel {

void name_current_thread(std::string_view name);

}  // namespace korvel
