// korvel_bridge_probe: the GTK backend's bridge in a real web view. It opens
// a compiled-in probe page and serves three commands: "echo" (answers its
// arguments), "stash" (prints the page's outcomes as one JSON line and answers
// {"next": $KORVEL_PROBE_NEXT}) and "report" (prints its arguments and ends
// the program). tests/system/test_bridge.py drives it.
#include <cstdio>
#include <cstdlib>

#include "korvel/ui/gtk_app.h"

namespace korvel::probe_assets {
std::span<const korvel::EmbeddedFile> files();
}

int main() {
  using namespace korvel::ui;
  AppConfig config;
  config.product_name = "bridge probe";
  config.version = "9.8.7";
  config.identifier = "com.korvel.bridge-probe";
  config.window = {"main", "bridge probe", "bridge_probe.html", 640, 480};
  config.assets = korvel::probe_assets::files();

  Handlers handlers;
  auto print_line = [](const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  };
  handlers.commands.emplace("echo", [](App&, const CommandCall& call, CommandReply reply) { reply.resolve(call.args); });
  handlers.commands.emplace("stash", [print_line](App&, const CommandCall& call, CommandReply reply) {
    print_line("stash " + call.page_uri + " " + call.args.dump());
    const char* next = std::getenv("KORVEL_PROBE_NEXT");
    reply.resolve({{"next", next ? next : "about:blank"}});
  });
  handlers.commands.emplace("report", [print_line](App& app, const CommandCall& call, CommandReply reply) {
    print_line("report " + call.page_uri + " " + call.args.dump());
    reply.resolve(nullptr);
    app.exit(0);
  });
  auto app = build_gtk_app(std::move(config), std::move(handlers));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  (*app)->run();
}
