/*
 * Fills two of the runtime owner's starters: one runs the supervisor with its console lines sent
 * to the standard streams, the other starts the request poller and treats a failed start as fatal.
 */
#include "runtime_supervision.h"

#include <cstdio>
#include <memory>

#include "fatal.h"
#include "korvel/requests/poller.h"
#include "korvel/supervision/supervisor.h"

namespace korvel {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
  // A string_view need not end in a null byte, so its length goes in as the precision.
  std::fprintf(stream, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stream);
}

}  // namespace

ConsoleLines standard_stream_lines() {
  return {[](std::string_view line) { write_line(stdout, line); },
          [](std::string_view line) { write_line(stderr, line); }};
}

void wire_runtime_supervision(RuntimeStarters& starters) {
  starters.start_supervision = [](const DesktopRuntime& runtime) {
    SupervisorOptions options;
    options.console = standard_stream_lines();
    run_supervisor(runtime, std::make_shared<SupervisorState>(), std::move(options));
  };
  starters.start_request_poller = [](const DesktopRuntime& runtime) {
    if (auto started = run_ipc_poller(runtime.layout); !started) fatal_error(started.error());
  };
}

}  // namespace korvel
