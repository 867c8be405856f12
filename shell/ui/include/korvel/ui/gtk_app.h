#pragma once
// The desktop backend: GTK 3 windows hosting WebKitGTK 4.1 web views, a tray
// icon (StatusNotifierItem, or an XEmbed status icon where no StatusNotifier
// host runs), compiled-in assets served through the korvel:// scheme.
#include <expected>
#include <memory>
#include <string>

#include "korvel/ui/app.h"

namespace korvel::ui {

// Opens the display, creates the window on its first page and the tray, and
// calls the setup hook. Fails when no display can be opened.
std::expected<std::unique_ptr<App>, std::string> build_gtk_app(AppConfig config, Handlers handlers);

// The version of the WebKitGTK library in use ("2.44.1"); needs no display.
std::string webkit_version_text();

}  // namespace korvel::ui
