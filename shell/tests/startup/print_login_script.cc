// Prints the login script that the shell's login verification would hand to
// its window for the user-data root given as the argument, for the browser
// test that runs it in real Chromium against the real panel.
#include <cstdio>
#include <string>

#include "app_configuration.h"
#include "desktop_login_verification.h"
#include "korvel/ui/headless_app.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s USER_DATA_ROOT\n", argv[0]);
    return 2;
  }
  auto app = korvel::ui::build_headless_app(korvel::desktop_app_config(), korvel::ui::Handlers{});
  if (!app) return 2;
  korvel::verify_desktop_login(*(*app)->get_window("main"), argv[1], korvel::process_host_env());
  const auto scripts = (*app)->scripts("main");
  if (scripts.size() != 1) {
    std::fprintf(stderr, "no login script; see the supervisor log under %s\n", argv[1]);
    return 1;
  }
  std::fwrite(scripts[0].data(), 1, scripts[0].size(), stdout);
  return 0;
}
