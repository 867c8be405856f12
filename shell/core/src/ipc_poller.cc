/*
 * Serves requests that arrive as a file in the supervisor folder. Each cycle reads the pending
 * file, claims it by renaming, executes it, writes a result document and removes the claimed file.
 * The rename comes before execution, so a request that was started is not picked up again under
 * its pending name. A background thread repeats the cycle, handling one request at a time.
 */
#include "korvel/ipc_poller.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "korvel/ipc_request.h"
#include "korvel/json_documents.h"
#include "korvel/state_files.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

std::string describe(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

void report_to_standard_error(const std::string& description) {
  const std::string line = std::string(kIpcErrorPrefix) + description + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

IpcPollerOptions system_ipc_poller_options(const fs::path& user_data_root, const fs::path& app_root) {
  return {user_data_root, app_root, [] { return get_timestamp(); }, kIpcPollPeriod,
          system_request_environment(), report_to_standard_error};
}

IpcCycleOutcome poll_ipc_request_once(const IpcPollerOptions& options) {
  const fs::path supervisor = options.user_data_root / "supervisor";
  const fs::path pending = supervisor / kPendingRequestName;
  std::error_code error;
  // A failed existence check counts as no request and is not reported; the next cycle looks again.
  if (!fs::exists(pending, error) || error) return IpcCycleOutcome::no_request;

  const double started_at = options.clock();
  const auto text = read_utf8_file(pending);
  // Nothing has been renamed yet, so the pending file stays in place and is tried again next
  // cycle.
  if (!text) {
    options.report_error(text.error());
    return IpcCycleOutcome::read_failed;
  }
  const auto request = parse_request_text(*text);
  const std::string request_id = request ? request_id_of(*request) : std::string();
  // The id becomes part of file names below, so it is checked before any path is built from it.
  // Requests without a usable id are claimed under a name made from the start time.
  const bool usable = request && is_usable_request_id(request_id);
  const fs::path claimed = supervisor / (usable ? processing_name_for(request_id)
                                                : invalid_processing_name_for(started_at));
  fs::rename(pending, claimed, error);
  if (error) {
    options.report_error(describe(error));
    return IpcCycleOutcome::claim_failed;
  }
  // Unusable requests are reported only after the rename; otherwise the same file would be read
  // and reported every cycle.
  if (!request) {
    options.report_error(request.error());
    return IpcCycleOutcome::set_aside;
  }
  if (!usable) {
    options.report_error("request_id '" + request_id +
                         "' cannot name a result file (it holds \\, / or :, or is . or ..)");
    return IpcCycleOutcome::set_aside;
  }

  const RequestContext context = build_request_context(*request, options.app_root, options.user_data_root);
  ExecutionResult result = execute_request_logic(context, *request, options.request_environment);
  const double finished_at = options.clock();
  // Added before the document is built, since a later step could not appear in it.
  result.steps.push_back(write_result_step(request_id));
  const auto document = build_result_document(*request, request_id, result, started_at, finished_at);
  const auto written = write_atomic_json(supervisor / "action_results" / (request_id + ".json"), document);
  // On failure the claimed file is kept, although the request has already been executed.
  if (!written) {
    options.report_error(error_text(written.error()));
    return IpcCycleOutcome::result_failed;
  }
  // Removed only once the result is written. A failed removal is ignored and the cycle still
  // counts as handled.
  fs::remove(claimed, error);
  return IpcCycleOutcome::handled;
}

void run_ipc_poller_loop(const IpcPollerOptions& options) {
  for (;;) {
    poll_ipc_request_once(options);
    // The pause starts after a cycle ends, so a long request delays the next look by its own
    // running time.
    std::this_thread::sleep_for(options.period);
  }
}

std::expected<void, std::string> start_ipc_poller(IpcPollerOptions options) {
  try {
    // The detached thread owns its options, because the caller's copy may be gone while the loop
    // still runs.
    std::thread([options = std::move(options)] { run_ipc_poller_loop(options); }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("failed to start the request poller thread: ") + error.what());
  }
  return {};
}

std::expected<void, std::string> run_ipc_poller(const fs::path& user_data_root, const fs::path& app_root) {
  return start_ipc_poller(system_ipc_poller_options(user_data_root, app_root));
}

}  // namespace korvel
