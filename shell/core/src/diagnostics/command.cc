/*
 * Handles the --diagnostics command line: it tests for the flag, checks the arguments, then writes
 * a bundle to the given path and turns the outcome into an exit code. The redaction rules are
 * loaded first, because both the host facts and the bundle writer take them.
 */
#include "korvel/diagnostics/command.h"

#include <cstdio>

#include "korvel/diagnostics/bundle.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/state/state_files.h"

namespace korvel {

bool diagnostics_requested(const std::vector<std::string>& arguments) {
  return arguments.size() >= 2 && arguments[1] == kDiagnosticsFlag;
}

int run_diagnostics_command(const std::vector<std::string>& arguments, const DesktopLayout& layout,
                            std::string_view web_view_kind, std::string_view web_view_version) {
  // The flag alone already satisfies diagnostics_requested, so a missing or empty path is caught
  // here and answered with the usage text.
  if (arguments.size() != 3 || arguments[2].empty()) {
    std::fprintf(stderr, "Usage: korvel_operator --diagnostics <file.zip>\n");
    return kDiagnosticsUsage;
  }
  auto rules = built_in_redaction_rules();
  if (!rules) {
    std::fprintf(stderr, "Failed to write diagnostics bundle: %s\n", rules.error().message.c_str());
    return kDiagnosticsFailed;
  }
  DiagnosticsFacts facts = host_diagnostics_facts(*rules);
  facts.web_view_kind = std::string(web_view_kind);
  facts.web_view_version = std::string(web_view_version);
  auto written = write_diagnostics_bundle(arguments[2], layout, facts, *rules);
  if (!written) {
    std::fprintf(stderr, "Failed to write diagnostics bundle: %s\n", written.error().message.c_str());
    return kDiagnosticsFailed;
  }
  // Logged only after the bundle is written and only where a log folder exists; a failed append is
  // ignored and leaves the exit code alone.
  if (is_directory(layout.logs_dir())) {
    (void)append_supervisor_log(layout.user_data_root,
                              "diagnostics bundle written: " + arguments[2] + " (" +
                                  std::to_string(written->zip.size()) + " bytes)");
  }
  std::printf("Diagnostics bundle written: %s (%zu bytes, %zu entries)\n", arguments[2].c_str(), written->zip.size(),
              written->manifest["entries"].size());
  return kDiagnosticsWritten;
}

}  // namespace korvel
