#include "supervision/runtime_interpreter.h"

#include "korvel/paths/path_rules.h"

namespace korvel {

std::string venv_interpreter(std::string_view app_root) {
  return join_path(join_path(join_path(app_root, ".venv"), "Scripts"), "python.exe");
}

// Windows has no system interpreter at a fixed place.
const std::string_view kSystemInterpreter = "";

// Found through the search path when the process starts.
const std::string_view kDefaultInterpreterName = "python";

}  // namespace korvel
