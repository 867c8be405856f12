#include "korvel/process/process_exists.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/types.h>

namespace korvel {
namespace {

// A process that has exited but has not been reaped yet (a zombie) still
// answers kill(); it is dead all the same. /proc tells the state.
bool has_exited_unreaped(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  // Format: "pid (comm) S ..."; comm may itself hold parentheses.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

bool process_exists(std::uint32_t pid) {
  // kill() treats 0 as "my process group" and negative values as groups too;
  // neither is a process id, so they never name an existing process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // EPERM: the process exists but belongs to someone else.
  return !has_exited_unreaped(pid);
}

}  // namespace korvel
