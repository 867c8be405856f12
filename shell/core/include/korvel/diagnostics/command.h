#pragma once
// `korvel_operator --diagnostics FILE`: writes the diagnostics bundle without
// the panel (which may be what is broken) and exits, before any window,
// runtime or single-instance check.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/paths/desktop_layout.h"

namespace korvel {

inline constexpr std::string_view kDiagnosticsFlag = "--diagnostics";

// Exit codes of the flag.
inline constexpr int kDiagnosticsWritten = 0;
inline constexpr int kDiagnosticsFailed = 1;
inline constexpr int kDiagnosticsUsage = 2;

// The command line asks for a bundle (its first argument is the flag).
bool diagnostics_requested(const std::vector<std::string>& arguments);

// Writes the bundle named by the arguments after the flag; prints where it
// went (standard output) or why it failed (standard error) and returns the
// exit code. The web view's kind and version are the window layer's.
int run_diagnostics_command(const std::vector<std::string>& arguments, const DesktopLayout& layout,
                            std::string_view web_view_kind, std::string_view web_view_version);

}  // namespace korvel
