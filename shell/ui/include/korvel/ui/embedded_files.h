#pragma once
// Files compiled into the shell at build time (cmake/EmbedFiles.cmake).
#include <span>
#include <string_view>

namespace korvel {

struct EmbeddedFile {
  std::string_view path;  // relative to the embedded folder, "/" separators
  std::span<const unsigned char> bytes;
};

// The file named `path` in `files`, or nullptr.
const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> files, std::string_view path);

// The Content-Type the web view is given for an asset, chosen by its extension.
std::string_view asset_mime_type(std::string_view path);

}  // namespace korvel

// The folder web/ of the repository.
namespace korvel::web_assets {
std::span<const korvel::EmbeddedFile> files();
}

// Images of the application's icon set (shell/icons).
namespace korvel::icon_assets {
std::span<const korvel::EmbeddedFile> files();
}

// Scripts that the window layer injects into pages (shell/ui/scripts).
namespace korvel::ui_scripts {
std::span<const korvel::EmbeddedFile> files();
}
