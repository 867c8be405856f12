// Prints the desktop layout that this process's environment resolves to, as
// one JSON object {name: path text}, for the comparison with the panel's
// RuntimePaths (tests/layout). With --interpreter it prints instead the
// interpreter the supervisor would start the runtime in source form with.
#include <cstdio>
#include <string>
#include <string_view>

#include "korvel/json/json_io.h"
#include "korvel/paths/desktop_layout.h"
#include "korvel/supervision/supervisor.h"

int main(int argc, char** argv) {
  const korvel::DesktopLayoutResolution resolved = korvel::resolve_desktop_layout();
  const bool interpreter = argc > 1 && std::string_view(argv[1]) == "--interpreter";
  const std::string text =
      interpreter ? korvel::choose_runtime_interpreter(resolved.layout.app_root)
                  : korvel::to_compact_json(korvel::desktop_layout_document(resolved.layout));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
