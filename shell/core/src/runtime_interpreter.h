#pragma once
// Where a runtime in source form finds its Python interpreter; the
// platform's half of the interpreter choice.
#include <filesystem>
#include <string_view>

namespace korvel {

// A developer's interpreter, tried after the runtime's own venv.
inline constexpr std::string_view kDevelopmentInterpreter = "/tmp/kv_venv311/bin/python";

// The interpreter of the venv shipped in the application root.
std::filesystem::path venv_interpreter(const std::filesystem::path& app_root);

// Found through the search path when the process is started.
std::filesystem::path default_interpreter_name();

}  // namespace korvel
