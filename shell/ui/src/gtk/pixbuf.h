#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <span>

namespace korvel::ui::gtk {

// Decodes a PNG held in memory; nullptr when it cannot be decoded. The caller owns the result.
GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png);

}  // namespace korvel::ui::gtk
