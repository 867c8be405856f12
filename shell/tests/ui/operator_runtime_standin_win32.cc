// Stands in for the packaged runtime KorvelOperator.exe in the tests of the
// real korvel_operator.exe under wine (no Python runtime for Windows here).
// Started with "--daemon" as the shell starts the launcher, it does what the
// launcher does for the shell's shutdown: it waits for the marker
// supervisor\shutdown_requested under the user-data root, deletes it and ends
// with 0.
#include <windows.h>

#include <string>

#include "korvel/supervision/managed_shutdown.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/paths/runtime_paths.h"

int main() {
  const std::string data_root = korvel::get_desktop_user_data_root();
  const std::string marker = korvel::shutdown_request_path(data_root);
  for (;;) {
    if (korvel::path_exists(marker)) {
      korvel::remove_shutdown_marker(data_root);
      return 0;
    }
    Sleep(100);
  }
}
