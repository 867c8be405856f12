#pragma once
#include <expected>
#include <string>

namespace korvel::ui {

// Success, or the text of what failed.
using Status = std::expected<void, std::string>;

inline Status fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace korvel::ui
