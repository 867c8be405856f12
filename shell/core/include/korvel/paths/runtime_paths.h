#pragma once
// The application root (the folder that holds the operator runtime), the
// user-data root, and the two path helpers the rest of the shell uses.
// Nothing is cached: every call resolves afresh.

#include <optional>
#include <string>
#include <string_view>

#include "korvel/paths/desktop_layout.h"
#include "korvel/platform/host_env.h"
#include "korvel/paths/path_rules.h"
#include "korvel/result.h"

namespace korvel {

// The file that marks the runtime in source form and the user-data folder's
// name under APPDATA and friends are shared_names()' (desktop_layout.h).

// Name of the runtime launcher executable: "KorvelOperator.exe" on Windows,
// "KorvelOperator" elsewhere.
std::string_view operator_runtime_exe_name();

// True when `candidate` holds a usable runtime: an entry named
// operator_desktop.py (links followed), or else the launcher executable (an
// entry of that name that is not a folder), unless that executable is the
// shell's own file (`own_exe`).
bool candidate_has_operator_runtime(std::string_view candidate,
                                    const std::optional<std::string>& own_exe);

// KORVEL_RESOURCE_DIR (trimmed, returned as written when accepted), then the
// folders around the shell's executable from its own folder up to the root.
// Fails with the system's error when the executable path is unknown, or with
// "operator runtime not found near shell executable <path>; refusing to use
// shell directory as runtime".
Result<std::string> resolve_app_root(const HostEnv& env = process_host_env());

// KORVEL_USER_DATA_DIR (trimmed, when not blank), else APPDATA joined with
// "KorvelTendly", else <home>/AppData/Roaming/KorvelTendly on Windows; on other
// systems XDG_DATA_HOME/KorvelTendly, else <home>/.local/share/KorvelTendly.
// Never fails.
std::string get_desktop_user_data_root(const HostEnv& env = process_host_env());

// The rule set's own form of the data-root search, for tests of both rule
// sets on any machine.
std::string get_desktop_user_data_root_for(const HostEnv& env, PathStyle style);

// True when both paths name the same file: equal canonical forms when both
// resolve, else lexical equality of the texts as given.
bool same_path(std::string_view a, std::string_view b);

// Lexical cleaning under the native rules (see normalize_lexically).
std::string normalize_path(std::string_view path);

}  // namespace korvel
