#pragma once
#include <cstdint>
#include <string_view>

namespace korvel {

// Product identity compiled into the shell.
inline constexpr std::string_view kProductName = "Tarnbo";
inline constexpr std::string_view kAppVersion = "0.1.36";

// The panel service listens on this loopback address and port.
inline constexpr std::string_view kPanelHost = "127.0.0.1";
inline constexpr std::uint16_t kPanelPort = 8765;

}  // namespace korvel
