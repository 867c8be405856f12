#pragma once
// Where a runtime in source form finds its Python interpreter: the
// platform's half of the interpreter choice.
#include <string>
#include <string_view>

namespace korvel {

// The interpreter of the venv shipped in the application root.
std::string venv_interpreter(std::string_view app_root);

// The system's own interpreter, taken before the search path when it exists
// ("" where there is none): the runtime relies on the distribution's Python
// packages, which another python3 first on the search path may lack.
extern const std::string_view kSystemInterpreter;

// The last resort, found through the search path when the process starts.
extern const std::string_view kDefaultInterpreterName;

}  // namespace korvel
