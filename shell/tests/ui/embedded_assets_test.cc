/*
 * Checks the assets built into the program (the start page, the bridge script and the icons) and
 * the choice of a media type from a path. The asset tests look a path up in one of three file sets
 * with find_embedded_file, and where the content matters they read the bytes as text through
 * text_of or as a PNG through png_size.
 */
#include <gtest/gtest.h>

#include <string>

#include "korvel/ui/embedded_files.h"

namespace korvel {
namespace {

std::string text_of(const EmbeddedFile& file) {
  return {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()};
}

// Width and height from a PNG's IHDR chunk.
std::pair<unsigned, unsigned> png_size(const EmbeddedFile& file) {
  const auto& b = file.bytes;
  // Both sizes end at byte 24: 8 bytes of signature, 4 of chunk length, 4 of chunk type, then two
  // 4-byte numbers. Anything shorter or unmarked gives {0, 0}, which fails the icon test instead
  // of reading past the end.
  if (b.size() < 24 || b[1] != 'P' || b[2] != 'N' || b[3] != 'G') return {0, 0};
  auto be32 = [&](std::size_t at) {
    // PNG numbers are big-endian, so the bytes 0, 0, 1, 0 give 256.
    return (unsigned(b[at]) << 24) | (unsigned(b[at + 1]) << 16) | (unsigned(b[at + 2]) << 8) | unsigned(b[at + 3]);
  };
  return {be32(16), be32(20)};
}

TEST(EmbeddedAssets, StartupPageAndItsFilesAreCompiledIn) {
  const auto* page = find_embedded_file(web_assets::files(), "startup.html");
  ASSERT_NE(page, nullptr);
  EXPECT_NE(text_of(*page).find("<title>Tarnbo启动中</title>"), std::string::npos);
  for (const char* path : {"startup/startup.js", "startup/startup.css"}) {
    EXPECT_NE(find_embedded_file(web_assets::files(), path), nullptr) << path;
  }
  EXPECT_EQ(find_embedded_file(web_assets::files(), "CMakeLists.txt"), nullptr);
  // Paths are stored without a leading slash, and the lookup does not strip one.
  EXPECT_EQ(find_embedded_file(web_assets::files(), "/startup.html"), nullptr);
}

TEST(EmbeddedAssets, BridgeScriptCarriesTheTokenPlaceholder) {
  const auto* script = find_embedded_file(ui_scripts::files(), "bridge.js");
  ASSERT_NE(script, nullptr);
  // The single quotes are part of the searched text, so the placeholder has to stand in the script
  // as a complete quoted literal.
  EXPECT_NE(text_of(*script).find("'@KORVEL_BRIDGE_TOKEN@'"), std::string::npos);
  EXPECT_NE(text_of(*script).find("__VARNO__"), std::string::npos);
}

TEST(EmbeddedAssets, IconSetHasThePackagedSizes) {
  struct Case {
    const char* path;
    unsigned size;
  };
  // The @2x file is named for its logical size, so it holds 128 * 2 = 256 pixels a side.
  for (const auto& c : {Case{"icons/32x32.png", 32}, Case{"icons/128x128.png", 128},
                        Case{"icons/128x128@2x.png", 256}}) {
    const auto* icon = find_embedded_file(icon_assets::files(), c.path);
    ASSERT_NE(icon, nullptr) << c.path;
    EXPECT_EQ(png_size(*icon), std::make_pair(c.size, c.size)) << c.path;
  }
}

TEST(AssetMimeType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The last two rows cover the fallback type: an extension that is not known, and a name without
  // one whose path has a dot in the directory part.
  const Case cases[] = {
      {"startup.html", "text/html"},
      {"startup/startup.js", "text/javascript"},
      {"static/app.mjs", "text/javascript"},
      {"startup/startup.css", "text/css"},
      {"static/manifest.webmanifest", "application/manifest+json"},
      {"static/assets/logo.svg", "image/svg+xml"},
      {"icons/32x32.png", "image/png"},
      {"static/file.unknown", "application/octet-stream"},
      {"static.dir/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_mime_type(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace korvel
