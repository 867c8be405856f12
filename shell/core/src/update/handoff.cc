/*
 * Hands a staged update over to a helper script and prepares the shell to exit. run_update_handoff
 * takes four phases in order, each relying on the one before: check the request and its package,
 * copy and start the helper, wait for its acknowledgement, stop the panel runtime. Shell and
 * helper talk through two JSON files, the request and the acknowledgement. The first failure ends
 * the hand-off with a message for the caller, and the panel is not asked to stop before the helper
 * has confirmed.
 */
#include "korvel/update/handoff.h"

#include <array>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "korvel/json/json_documents.h"
#include "korvel/json/json_fields.h"
#include "korvel/supervision/managed_shutdown.h"
#include "korvel/paths/path_safety.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/paths/desktop_layout.h"
#include "korvel/paths/runtime_paths.h"
#include "korvel/state/state_files.h"
#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

// Copies the file's bytes to `to`, replacing what is there.
Result<void> copy_file_replacing(std::string_view from, std::string_view to) {
  Result<FileHandle> source = open_for_read(from);
  if (!source) return std::unexpected(source.error());
  Result<FileHandle> target = open_for_overwrite(to);
  if (!target) return std::unexpected(target.error());
  // Pieces of at most 64 KiB, so memory use does not grow with the file: 150,000 bytes need at
  // least three reads, then one that returns 0 and ends the loop.
  std::array<std::byte, 65536> buffer;
  for (;;) {
    Result<std::size_t> got = read_some(*source, buffer);
    // Wraps the error again to name the path while keeping the system's error code.
    if (!got) return fail_os(got.error().os_code, "cannot read " + quoted_for_message(from));
    if (*got == 0) return {};
    const std::string_view piece(reinterpret_cast<const char*>(buffer.data()), *got);
    if (auto written = write_all(*target, piece); !written) {
      return fail_os(written.error().os_code, "cannot write " + quoted_for_message(to));
    }
  }
}

// The returned std::unexpected converts to the std::expected type of whichever phase calls it, so
// one helper serves them all.
std::unexpected<std::string> reject(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> reject(std::string_view prefix, std::string_view error) {
  return std::unexpected(std::string(prefix) + std::string(error));
}

// A hand-off document (request or acknowledgement): UTF-8 text, any number
// of leading byte-order marks skipped.
std::expected<Json, JsonFileFailure> read_handoff_document(std::string_view path) {
  return read_json_file(path, /*skip_marks=*/true);
}

// What the first phase hands on: the checked request and its document.
struct CheckedRequest {
  HandoffRequest request;
  // Kept beside the extracted fields because phase 2 adds to it and writes it back, so members
  // that HandoffRequest does not hold survive.
  Json document;
};

// What the second phase hands on: the helper running on the completed request.
struct StartedHelper {
  ChildProcess process;
  std::string ack_path;
};

// Phase 1: no package manager owns the installation, the request is ready, its package lies in the staging folder and
// has the size and SHA-256 the request names.
std::expected<CheckedRequest, std::string> check_update_package(const DesktopLayout& layout) {
  // A package manager's installation is updated by that manager: the helper
  // would leave its file list and the files on disk disagreeing.
  Result<std::optional<InstallSource>> source = read_install_source(layout.app_root);
  // An unreadable source record refuses the update; it is not taken to mean that no package
  // manager is involved.
  if (!source) return reject(handoff_text::install_source_unknown(source.error().message));
  if (*source) return reject(handoff_text::managed_installation(**source));

  auto document = read_handoff_document(layout.update_request());
  if (!document) {
    const JsonFileFailure& failure = document.error();
    return reject(failure.kind == JsonFileFailure::Kind::read ? handoff_text::kRequestRead
                                                              : handoff_text::kRequestParse,
                  failure.message);
  }
  HandoffRequest request = read_handoff_request(*document);
  // Also covers a document that is valid JSON but no object, since read_handoff_request then
  // returns its defaults.
  if (!request.ready) return reject(handoff_text::kNotReady);

  // Inside the staging folder, compared whole component by component.
  if (!path_is_within(normalize_path(request.package_path), normalize_path(layout.staging_dir()))) {
    return reject(handoff_text::kOutsideStaging);
  }
  // The package's metadata, of the path as written.
  Result<std::uint64_t> actual_size = file_size(request.package_path);
  if (!actual_size) return reject(handoff_text::kPackageRead, actual_size.error().message);
  // Size first, so that a package of the wrong size is never read.
  if (!request.package_size) return reject(handoff_text::kSizeMissing);
  if (*actual_size != *request.package_size) return reject(handoff_text::kSizeMismatch);
  Result<std::string> actual_sha256 = compute_file_sha256(request.package_path);
  if (!actual_sha256) return reject(actual_sha256.error().message);
  // Only the request's side is lowered, so this relies on compute_file_sha256 returning lower-case
  // hex. A request without a hash gives an empty string and fails here.
  if (*actual_sha256 != ascii_lower(request.package_sha256)) return reject(handoff_text::kHashMismatch);
  return CheckedRequest{std::move(request), std::move(*document)};
}

// Phase 2: the helper's copy in the staging folder (so that the helper can
// replace the installation it came from), the completed request, the start.
std::expected<StartedHelper, std::string> start_update_helper(const DesktopRuntime& runtime,
                                                              CheckedRequest checked,
                                                              const UpdateHandoffOptions& options) {
  const DesktopLayout& layout = runtime.layout;
  const UpdateHelperKind& helper = *options.helper;

  // The shell's executable and the folder that holds it.
  Result<std::string> shell_path = options.host.current_exe_path();
  if (!shell_path) return reject(shell_path.error().message);
  const std::optional<std::string> install_dir = parent_path(*shell_path);
  // An empty parent counts as none, because the helper needs a real folder to install into.
  if (!install_dir || install_dir->empty()) return reject(handoff_text::kNoInstallDir);

  // The panel runtime to hand over; the slot's lock is held for this only.
  std::uint32_t panel_pid = 0;
  {
    std::lock_guard lock(runtime.panel_process->lock);
    // The supervisor thread may put another child into the slot at any time, so test and read
    // happen under one lock. Only the id leaves the block.
    if (!runtime.panel_process->child) return reject(handoff_text::kNoPanel);
    panel_pid = runtime.panel_process->child->id();
  }

  // A find_helper set in the options replaces the search; otherwise the folders around the app
  // root are searched. start_helper and shutdown_panel work the same way further on.
  Result<std::string> helper_source =
      options.find_helper ? options.find_helper(layout.app_root) : find_update_helper(layout.app_root, helper);
  if (!helper_source) return reject(helper.not_found_text, helper_source.error().message);

  // Must come before the copy, which is written into this folder.
  if (auto made = create_directories(layout.staging_dir()); !made) return reject(made.error().message);
  const std::string helper_copy = update_helper_copy_path(layout.user_data_root, options.shell_pid, helper);
  if (auto copied = copy_file_replacing(*helper_source, helper_copy); !copied) {
    return reject(helper.copy_failed_text, copied.error().message);
  }

  // An acknowledgement from an earlier attempt must not confirm this one.
  const std::string ack_path = layout.update_ack();
  // Must happen before the helper starts; later it could delete the new acknowledgement.
  remove_file_quietly(ack_path);

  const std::string request_path = layout.update_request();
  complete_handoff_request(checked.document, HandoffCompletion{
                                                 .shell_path = *shell_path,
                                                 .install_dir = *install_dir,
                                                 .shell_pid = options.shell_pid,
                                                 .panel_pid = panel_pid,
                                                 .helper_path = helper_copy,
                                                 .log_path = layout.supervisor_log(),
                                                 .handoff_at = get_timestamp(),
                                             });
  // Written before the start, because the helper gets this path as an argument and may read it at
  // once.
  if (auto written = write_atomic_json(request_path, checked.document); !written) {
    return reject(written.error().message);
  }

  const ProcessSpec spec = helper.start_spec(helper_copy, request_path);
  Result<ChildProcess> started = options.start_helper ? options.start_helper(spec) : start_child_process(spec);
  if (!started) return reject(helper.start_failed_text, started.error().message);
  return StartedHelper{std::move(*started), ack_path};
}

// Phase 3: the helper's acknowledgement, looked for at once and then after
// every pause; a helper that ends first, or the time limit, fails the
// hand-off. On success the helper goes on without the shell.
std::expected<void, std::string> wait_for_acknowledgement(const DesktopLayout& layout, StartedHelper started,
                                                          std::string_view request_id,
                                                          const UpdateHandoffOptions& options) {
  const UpdateHelperKind& helper = *options.helper;
  // Held in an optional so that the handle can be released before the function returns.
  std::optional<ChildProcess> helper_process(std::move(started.process));
  const std::uint32_t helper_pid = helper_process->id();
  // The deadline and the pauses both use the clock from the options, so a substituted clock
  // governs the whole wait.
  const auto deadline = options.clock.now() + options.ack_timeout;
  for (;;) {
    if (options.clock.now() >= deadline) {
      // Reaped once killed, so that no zombie stays with the running shell.
      if (helper_process->terminate()) (void)helper_process->wait();
      return reject(handoff_text::kAckTimeout);
    }
    Result<std::optional<ExitStatus>> exited = helper_process->try_wait();
    if (!exited) return reject(handoff_text::kHelperWatch, exited.error().message);
    // Tested before the acknowledgement: a helper that has already ended fails the hand-off even
    // if it left a valid one behind.
    if (*exited) {
      return std::unexpected(handoff_text::helper_exited_early(
          helper, reported_exit_code(**exited), update_helper_log_path(layout.user_data_root, helper)));
    }
    if (is_regular_file(started.ack_path)) {
      auto ack = read_handoff_document(started.ack_path);
      // A document that cannot be read or parsed, or that names another request, is no failure
      // here. The loop looks again after the pause, which also covers a file still being written.
      if (ack && acknowledgement_confirms(*ack, request_id)) break;
    }
    options.clock.sleep_for(options.poll_interval);
  }
  // The helper's id was saved above, as the log line still needs it after this release.
  helper_process.reset();
  if (auto logged = append_supervisor_log(layout.user_data_root, std::string(helper.log_label) +
                                                                     " confirmed ready with PID " +
                                                                     std::to_string(helper_pid) +
                                                                     "; beginning update-and-exit");
      !logged) {
    return reject(logged.error().message);
  }
  return {};
}

// Phase 4: the panel runtime stops and the shell is marked as exiting.
std::expected<void, std::string> stop_runtime_for_update(const DesktopRuntime& runtime,
                                                         const UpdateHandoffOptions& options) {
  const bool stopped = options.shutdown_panel ? options.shutdown_panel(runtime) : shutdown_managed_panel(runtime);
  // Returns with shell_exiting still unset by this function, so a panel that would not stop does
  // not mark the shell as exiting.
  if (!stopped) return reject(handoff_text::kPanelStop);
  // The supervisor's panel loop sees the flag at its next check and ends instead of starting the
  // runtime again.
  runtime.shell_exiting->exchange(true);
  (void)append_supervisor_log(runtime.layout.user_data_root, "update-and-exit completed; exiting Tarnbo shell");
  return {};
}

}  // namespace

ProcessSpec windows_update_helper_spec(std::string_view helper_copy, std::string_view request_path) {
  ProcessSpec spec;
  spec.program = "powershell.exe";
  // -File has to be the last PowerShell option, since what follows the script path is passed to
  // the script itself, here -RequestPath and its value.
  spec.arguments = {"-NoLogo",  "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                    "Bypass",   "-WindowStyle", "Hidden",        "-File",
                    std::string(helper_copy), "-RequestPath", std::string(request_path)};
  // The helper has to outlive the shell, which exits while the update goes on.
  spec.detached = true;
  return spec;
}

ProcessSpec linux_update_helper_spec(std::string_view helper_copy, std::string_view request_path) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  // The copy is passed to sh as an argument and so needs no execute permission. The option name
  // matches the Windows helper's.
  spec.arguments = {std::string(helper_copy), "-RequestPath", std::string(request_path)};
  spec.detached = true;
  return spec;
}

std::string update_staging_dir(std::string_view data_root) { return user_data_layout(data_root).staging_dir(); }

std::string update_request_path(std::string_view data_root) { return user_data_layout(data_root).update_request(); }

std::string update_ack_path(std::string_view data_root) { return user_data_layout(data_root).update_ack(); }

// The shell's id is part of the name, so shells running side by side use separate copies: pid 4321
// gives the stem, then 4321, then the extension.
std::string update_helper_copy_path(std::string_view data_root, std::uint32_t shell_pid,
                                    const UpdateHelperKind& helper) {
  return user_data_layout(data_root).in_staging_dir(std::string(helper.copy_stem) + std::to_string(shell_pid) +
                                                    std::string(helper.copy_extension));
}

std::string update_helper_log_path(std::string_view data_root, const UpdateHelperKind& helper) {
  return user_data_layout(data_root).log_file(helper.log_name);
}

// Climbs from app_root towards the file system root and returns the first regular file found. With
// /a/b/c and max_folders 2 it tries three places below /a/b/c, then three below /a/b, and gives
// up. A limit of 0 searches nothing and reports the helper as not found.
Result<std::string> find_update_helper(std::string_view app_root, const UpdateHelperKind& helper, int max_folders) {
  // Below each folder visited, in this order.
  static const std::array<std::vector<std::string_view>, 3> kCandidateFolders = {{
      {"tools"},
      {"scripts"},
      {"resources", "tools"},
  }};
  std::string folder(app_root);
  for (int visited = 0; visited < max_folders; ++visited) {
    for (const auto& names : kCandidateFolders) {
      std::string candidate = folder;
      for (std::string_view name : names) candidate = join_path(candidate, name);
      candidate = join_path(candidate, helper.script_name);
      if (is_regular_file(candidate)) return candidate;
    }
    const std::optional<std::string> parent = parent_path(folder);
    // No parent, or an empty one, means the top is reached, even if max_folders would allow more.
    if (!parent || parent->empty()) break;
    folder = *parent;
  }
  return fail(std::string(helper.script_name) + " was not found in packaged resources");
}

Result<std::string> find_windows_update_helper(std::string_view app_root) {
  return find_update_helper(app_root, kWindowsUpdateHelper);
}

Result<std::string> find_linux_update_helper(std::string_view app_root) {
  return find_update_helper(app_root, kLinuxUpdateHelper);
}

std::string install_source_path(std::string_view app_root) { return join_path(app_root, shared_names().install_source_file); }

// Has three outcomes: no file gives an empty optional, meaning no package manager; a file naming a
// manager gives the source; a file that cannot be read or names no manager gives an error. Callers
// must test the result before the optional inside it.
Result<std::optional<InstallSource>> read_install_source(std::string_view app_root) {
  const std::string path = install_source_path(app_root);
  if (!path_exists(path)) return std::optional<InstallSource>{};
  auto document = read_json_file(path, /*skip_marks=*/true);
  if (!document) return fail(utf8_lossy(path) + ": " + document.error().message);
  const std::string manager = string_field_or_empty(*document, "manager");
  if (manager.empty()) return fail(utf8_lossy(path) + " names no package manager");
  // The package name may be missing; managed_installation words its message accordingly.
  return std::optional<InstallSource>{InstallSource{manager, string_field_or_empty(*document, "package")}};
}

// Does not fail: it fills in what it finds and leaves the judgement to check_update_package.
HandoffRequest read_handoff_request(const Json& document) {
  HandoffRequest request;
  if (!document.is_object()) return request;
  const auto status = document.find("status");
  request.ready = string_field_is(document, "status", "ready");
  request.package_path = string_field_or_empty(document, "package_path");
  // Stays optional so that a missing size is told apart from a size of 0.
  request.package_size = non_negative_integer_field(document, "package_size");
  request.package_sha256 = string_field_or_empty(document, "package_sha256");
  request.request_id = string_field_or_empty(document, "request_id");
  return request;
}

// Changes the document in place: these members are added or overwritten, the others stay as they
// were.
void complete_handoff_request(Json& request, const HandoffCompletion& completion) {
  request["handoff_status"] = "ready";
  // JSON text has to be valid UTF-8, while a native path may hold other bytes; ill-formed ones
  // become U+FFFD.
  request["shell_path"] = utf8_lossy(completion.shell_path);
  request["install_dir"] = utf8_lossy(completion.install_dir);
  request["shell_pid"] = completion.shell_pid;
  request["panel_pid"] = completion.panel_pid;
  request["helper_path"] = utf8_lossy(completion.helper_path);
  request["log_path"] = utf8_lossy(completion.log_path);
  // JSON has no form for NaN or infinity, so such a time is written as null.
  request["handoff_at"] = std::isfinite(completion.handoff_at) ? Json(completion.handoff_at) : Json(nullptr);
}

// A ready status is required in any case. The id is compared only if the request had one; with an
// empty id, any ready acknowledgement confirms.
bool acknowledgement_confirms(const Json& ack, std::string_view request_id) {
  if (!string_field_is(ack, "status", "ready")) return false;
  return request_id.empty() || string_field_is(ack, "request_id", request_id);
}

std::string handoff_text::helper_exited_early(const UpdateHelperKind& helper, std::uint32_t exit_code,
                                              std::string_view helper_log) {
  return std::string(helper.user_label) + "在就绪前已退出（退出码：" + std::to_string(exit_code) +
         "），更新未执行。诊断日志：" + utf8_lossy(helper_log);
}

std::string handoff_text::managed_installation(const InstallSource& source) {
  std::string text = "此安装由软件包管理器 " + source.manager;
  // Without a package name a single space takes the place of the bracketed part.
  text += source.package.empty() ? " " : "（软件包 " + source.package + "）";
  text += "管理，不能由更新助手替换。";
  // dpkg gets its own advice, to fetch a .deb and install it with apt; for other managers the text
  // names the manager itself.
  if (source.manager == "dpkg") {
    text += "请下载新版本的 .deb 安装包，用系统的软件安装工具或 sudo apt install ./<安装包>.deb 安装。";
  } else {
    text += "请用 " + source.manager + " 安装新版本。";
  }
  return text;
}

std::string handoff_text::install_source_unknown(std::string_view reason) {
  return "无法确认此安装的来源（" + std::string(reason) + "），更新助手不会替换它。";
}

// Follows the shell convention for processes ended by a signal: signal 9 is reported as 137, while
// a normal exit with 3 stays 3.
std::uint32_t reported_exit_code(const ExitStatus& status) {
  return status.kind == ExitStatus::Kind::signal ? 128 + status.value : status.value;
}

std::expected<void, std::string> run_update_handoff(const DesktopRuntime& runtime,
                                                    const UpdateHandoffOptions& options) {
  // A shutdown has begun: nothing more to hand over.
  if (runtime.shell_exiting->load()) return reject(handoff_text::kExiting);
  // No operator runtime was found: nothing to hand over either.
  if (runtime.app_root_error) return reject(runtime.app_root_error->message);

  auto checked = check_update_package(runtime.layout);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Copied out first, because the next call moves the checked request away. The wait then views
  // this string, which lives until the function returns.
  const std::string request_id = checked->request.request_id;
  auto started = start_update_helper(runtime, std::move(*checked), options);
  if (!started) return std::unexpected(std::move(started.error()));
  if (auto acknowledged = wait_for_acknowledgement(runtime.layout, std::move(*started), request_id, options);
      !acknowledged) {
    return acknowledged;
  }
  // Reached only after the helper has confirmed; stopping the panel earlier would leave no runtime
  // if the helper failed to start.
  return stop_runtime_for_update(runtime, options);
}

}  // namespace korvel
