/*
 * Carries request files from a fixed pending path through to a result document. A detached thread
 * runs one cycle after another with a pause in between. A cycle reads and parses the pending file,
 * renames it to a claimed name, executes the request, writes the result and then removes the
 * claimed file. The clock, the period, the request environment and the error reporter all come in
 * through the options.
 */
#include "korvel/requests/poller.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "korvel/requests/claim.h"
#include "korvel/json/json_documents.h"
#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/state/state_files.h"

namespace korvel {
namespace {

void report_to_standard_error(const std::string& description) {
  const std::string line = format_ipc_error_line(description);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string format_ipc_error_line(std::string_view description) {
  return std::string(kIpcErrorPrefix) + std::string(description) + "\n";
}

IpcPollerOptions system_ipc_poller_options(const DesktopLayout& layout) {
  return {layout, [] { return get_timestamp(); },
          kIpcPollPeriod, system_request_environment(), report_to_standard_error};
}

IpcCycleOutcome poll_ipc_request_once(const IpcPollerOptions& options) {
  const DesktopLayout& layout = options.layout;
  const std::string pending = layout.switch_request();
  if (!path_exists(pending)) return IpcCycleOutcome::no_request;

  const double started_at = options.clock();
  const auto text = read_utf8_file(pending);
  if (!text) {
    // The pending file stays where it is, so the next cycle tries to read it again.
    options.report_error(text.error().message);
    return IpcCycleOutcome::read_failed;
  }
  const auto request = parse_request_text(*text);
  const std::string request_id = request ? request_id_of(*request) : std::string();
  const bool usable = request && is_usable_request_id(request_id);
  // The claimed name is built from the request's id only when that id can serve in a file name;
  // otherwise the start time names the file.
  const std::string claimed =
      layout.in_supervisor_dir(usable ? processing_name_for(request_id) : invalid_processing_name_for(started_at));
  // The claim comes before the checks below, so a malformed request also leaves the pending path
  // instead of being reported again in every cycle. Nothing executes unless the rename succeeded.
  if (const auto renamed = replace_file_durably(pending, claimed); !renamed) {
    options.report_error(renamed.error().message);
    return IpcCycleOutcome::claim_failed;
  }
  if (!request) {
    options.report_error(request.error());
    return IpcCycleOutcome::set_aside;
  }
  if (!usable) {
    options.report_error("request_id '" + request_id +
                         "' cannot name a result file (it holds \\, / or :, or is . or ..)");
    return IpcCycleOutcome::set_aside;
  }

  const RequestContext context = build_request_context(*request, layout.app_root, layout.user_data_root);
  ExecutionResult result = execute_request_logic(context, *request, options.request_environment);
  const double finished_at = options.clock();
  // Appended before the document is built, because the document has to list its own write as a
  // step.
  result.steps.push_back(write_result_step(request_id));
  const auto document = build_result_document(*request, request_id, result, started_at, finished_at);
  const std::string result_path = layout.action_result(request_id);
  // On failure the function returns before the removal below, so the claimed file stays on disk.
  if (const auto written = write_atomic_json(result_path, document); !written) {
    options.report_error(written.error().message);
    return IpcCycleOutcome::result_failed;
  }
  remove_file_quietly(claimed);
  return IpcCycleOutcome::handled;
}

void run_ipc_poller_loop(const IpcPollerOptions& options) {
  for (;;) {
    poll_ipc_request_once(options);
    std::this_thread::sleep_for(options.period);
  }
}

std::expected<void, std::string> start_ipc_poller(IpcPollerOptions options) {
  try {
    // The thread owns its options by move, since it is detached and its loop never returns to the
    // caller.
    std::thread([options = std::move(options)] { run_ipc_poller_loop(options); }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("failed to start the request poller thread: ") + error.what());
  }
  return {};
}

std::expected<void, std::string> run_ipc_poller(const DesktopLayout& layout) {
  return start_ipc_poller(system_ipc_poller_options(layout));
}

}  // namespace korvel
