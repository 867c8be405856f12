// Prints the desktop layout that this process's environment resolves to, as
// one JSON object {name: path text}, for the comparison with the panel's
// RuntimePaths (tests/layout).
#include <cstdio>

#include "korvel/json/json_io.h"
#include "korvel/paths/desktop_layout.h"

int main() {
  const korvel::DesktopLayoutResolution resolved = korvel::resolve_desktop_layout();
  const std::string text = korvel::to_compact_json(korvel::desktop_layout_document(resolved.layout));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
