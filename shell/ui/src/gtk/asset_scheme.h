#pragma once
#include <webkit2/webkit2.h>

#include <span>

#include "korvel/ui/embedded_files.h"

namespace korvel::ui::gtk {

// Serves `assets` to every web view of `context` as korvel://localhost/<path>.
void register_asset_scheme(WebKitWebContext* context, std::span<const EmbeddedFile> assets);

}  // namespace korvel::ui::gtk
