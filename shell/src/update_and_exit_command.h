#pragma once
// The page command `update_and_exit`: hands the installation over to the
// update helper and ends the shell.
#include <string_view>

#include "korvel/ui/app.h"

namespace korvel {

inline constexpr std::string_view kUpdateAndExitCommand = "update_and_exit";
inline constexpr std::string_view kUpdateHandoffUnavailable = "此版本的桌面应用尚不支持自动更新交接，请手动安装新版本。";

void update_and_exit_command(ui::App& app, const ui::CommandCall& call, ui::CommandReply reply);

}  // namespace korvel
