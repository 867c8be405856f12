/*
 * Builds the one ui::AppConfig from the constants of the header and two compiled-in tables, one
 * with the icons and one with the web pages. The strings are copied into the config, while icons
 * and pages are handed over as views of embedded bytes.
 */
#include "app_configuration.h"

#include "korvel/version.h"

namespace korvel {
namespace {

std::span<const unsigned char> icon_bytes(std::string_view path) {
  const EmbeddedFile* file = find_embedded_file(icon_assets::files(), path);
  // A path that is not in the table gives an empty span, so a missing icon does not stop the
  // configuration from being built.
  return file ? file->bytes : std::span<const unsigned char>{};
}

}  // namespace

ui::AppConfig desktop_app_config() {
  ui::AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kAppVersion);
  config.identifier = std::string(kAppIdentifier);
  config.window = ui::WindowConfig{
      .label = std::string(kMainWindowLabel),
      .title = std::string(kWindowTitle),
      .first_page = std::string(kStartupPage),
      .width = 1180,
      .height = 760,
  };
  // The first string of each pair is the id that handle_tray_event compares with; the second is
  // the text shown.
  config.tray_menu = {
      {std::string(kTrayShowItem), "显示主窗口"},
      {std::string(kTrayQuitItem), "退出程序"},
  };
  config.tray_tooltip = std::string(kWindowTitle);
  config.tray_icon_png = icon_bytes(kTrayIconPath);
  config.window_icon_png = icon_bytes(kWindowIconPath);
  config.assets = web_assets::files();
  return config;
}

}  // namespace korvel
