#pragma once
// Reading the answer of the Windows task-list command
// `tasklist /FI "PID eq N" /NH`.
#include <cstdint>
#include <string_view>

namespace korvel {

// True when the captured standard output lists process `pid`: the output is
// decoded as UTF-8 (invalid sequences replaced), split into lines, each line
// into tokens at runs of white space, and some line's second token equals the
// decimal text of `pid` exactly. Whole tokens are compared, so a line for 14242
// does not count as 4242, and the "no tasks" message never matches.
bool tasklist_output_lists_pid(std::string_view output, std::uint32_t pid);

}  // namespace korvel
