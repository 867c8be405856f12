#pragma once
// The diagnostics bundle as the shell writes it (`korvel_operator
// --diagnostics FILE`), for when the panel cannot: the same entries, limits
// and redaction as the panel's GET /api/diagnostics/bundle
// (panel/services/diagnostics.py), from the files the shell knows:
//
//   settings.json   the settings file's settings, secrets as "set"/"not set" markers
//   versions.json   shell version and executable, build_info.json of the
//                   installation and of the runtime
//   platform.json   operating system, the runtime's Python, the web view
//   supervisor/supervisor_heartbeat.json, supervisor/bot_activity.json,
//   supervisor/operation_lock.json, the newest supervisor/action_results/*.json,
//   staging/update_helper_result.json
//   logs/<name>     the newest log files, each cut to its last part at a line start
//   manifest.json   every entry with its source, status (included, cut,
//                   missing, unreadable, too_large, binary, link,
//                   over_bundle_limit), sizes and redactions; what never enters
//
// Missing, unreadable and huge files are listed as such and never fail the
// bundle; the bundle stays under the rules' max_bundle_bytes.
#include <string>
#include <string_view>

#include "korvel/diagnostics/redaction.h"
#include "korvel/json/json_io.h"
#include "korvel/paths/desktop_layout.h"
#include "korvel/platform/host_env.h"
#include "korvel/result.h"

namespace korvel {

struct DiagnosticsFacts {
  std::string shell_version;
  std::string executable;        // the shell's own path, or empty
  std::string os;                // os_description()
  std::string web_view_kind;     // "WebKitGTK", "WebView2"
  std::string web_view_version;  // empty when unknown
  double now = 0;                // seconds since 1970
  Settings environment;          // the process's values of the secret settings
};

// What this host says: version, executable, operating system, time and the
// secret settings of the environment; the web view is the caller's (the
// window layer knows it).
DiagnosticsFacts host_diagnostics_facts(const RedactionRules& rules, const HostEnv& env = process_host_env());

// "Linux 6.1.0-18-amd64 #1 SMP ... x86_64", "Windows 10.0.19045 (x86_64)".
std::string os_description();

struct DiagnosticsBundle {
  std::string zip;
  Json manifest;
};

Result<DiagnosticsBundle> build_diagnostics_bundle(const DesktopLayout& layout, const DiagnosticsFacts& facts,
                                                   const RedactionRules& rules);

// Builds the bundle and writes it to `output_path` (a temporary file beside
// it, then a rename), creating the parent folder.
Result<DiagnosticsBundle> write_diagnostics_bundle(std::string_view output_path, const DesktopLayout& layout,
                                                   const DiagnosticsFacts& facts, const RedactionRules& rules);

}  // namespace korvel
