#pragma once
// The description of a process start. The panel supervisor fills one per
// start attempt (program, arguments, working folder, the panel environment,
// the log handles) and hands it to the platform's process starter.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/platform/file_handle.h"

namespace korvel {

struct ProcessSpec {
  // Path of the program to run (path text, see path_rules.h).
  std::string program;
  // Arguments after the program name; the starter passes the program itself
  // as the first argument (argv[0] / the start of the command line).
  std::vector<std::string> arguments;
  // Working folder of the child; nothing means the shell's own.
  std::optional<std::string> working_dir;
  // Variables set on top of the environment the child inherits from the
  // shell, applied in this order.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Standard output and error of the child; an invalid handle means the
  // child inherits the shell's stream. The starter hands these to the child
  // and leaves them owned by the spec (it closes them when destroyed).
  FileHandle stdout_handle;
  FileHandle stderr_handle;
  // Start the child on its own, outliving the shell: new session / process
  // group, no console window, not tied to the shell's lifetime.
  bool detached = false;

  // Sets `name` to `value`: an earlier entry of the same name is removed and
  // the new one goes to the end, so the order of the last settings holds.
  void set_env(std::string_view name, std::string_view value);
};

}  // namespace korvel
