#pragma once
// Platform answer to "does process N exist right now?", used by the bot
// activity evaluation. Linux asks the kernel; Windows runs
// `tasklist /FI "PID eq N" /NH` and reads its output with
// `tasklist_output_lists_pid`.
#include <cstdint>

namespace korvel {

// True when a process with id `pid` exists (even one this process may not
// signal). Whatever prevents an answer (a command that cannot be started, an
// id the platform cannot hold) counts as "does not exist". Blocks while the
// platform's query runs.
bool process_exists(std::uint32_t pid);

}  // namespace korvel
