/*
 * Names the POSIX interpreters: bin/python in the application root's .venv, and plain python3.
 */
#include "runtime_interpreter.h"

namespace korvel {

std::filesystem::path venv_interpreter(const std::filesystem::path& app_root) {
  return app_root / ".venv" / "bin" / "python";
}

std::filesystem::path default_interpreter_name() { return "python3"; }

}  // namespace korvel
