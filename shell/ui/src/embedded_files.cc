/*
 * Looks up compiled-in files by path and picks a media type from the file name.
 */
#include "korvel/ui/embedded_files.h"

#include <algorithm>
#include <array>
#include <utility>

namespace korvel {

// The match is exact, so "a.js" does not find "/a.js", and the first of two equal paths wins. The
// result points into the array behind the span.
const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> files, std::string_view path) {
  const auto it = std::ranges::find(files, path, &EmbeddedFile::path);
  return it == files.end() ? nullptr : &*it;
}

std::string_view asset_mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".webp", "image/webp"},
  }};
  const auto slash = path.rfind('/');
  // Directories are cut off first so that their dots do not count: "v1.2/readme" has no extension
  // and gets the default type.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // Starts at the last dot and keeps it: "app.min.js" gives ".js".
    const auto ext = name.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace korvel
