#pragma once
#include <string_view>

namespace korvel {

// Product identity compiled into the shell.
inline constexpr std::string_view kProductName = "Tarnbo";
inline constexpr std::string_view kAppVersion = "0.1.36";

}  // namespace korvel
