/*
 * Supplies the POSIX values for the interpreter choice: one path built from the application root
 * and two fixed names.
 */
#include "supervision/runtime_interpreter.h"

#include "korvel/paths/path_rules.h"

namespace korvel {

std::string venv_interpreter(std::string_view app_root) {
  return join_path(join_path(join_path(app_root, ".venv"), "bin"), "python");
}

// The included header's extern declaration gives this constant external linkage; a namespace-scope
// const would otherwise be local to this source.
const std::string_view kSystemInterpreter = "/usr/bin/python3";

const std::string_view kDefaultInterpreterName = "python3";

}  // namespace korvel
