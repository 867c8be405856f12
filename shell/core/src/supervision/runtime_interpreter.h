#pragma once
// Where a runtime in source form finds its Python interpreter: the
// platform's half of the interpreter choice.
#include <string>
#include <string_view>

namespace korvel {

// A developer's interpreter, tried after the runtime's own venv.
inline constexpr std::string_view kDevelopmentInterpreter = "/tmp/kv_venv311/bin/python";

// The interpreter of the venv shipped in the application root.
std::string venv_interpreter(std::string_view app_root);

// The last resort, found through the search path when the process starts.
extern const std::string_view kDefaultInterpreterName;

}  // namespace korvel
