/*
 * Hands a staged update package over to an external helper script, so that the running shell can
 * exit and be replaced. run_update_handoff drives the sequence: it reads the request document in
 * the staging folder, checks the package against it, copies the helper script, writes the
 * completed request back and starts the helper on it. It then polls for an acknowledgement file,
 * and only a confirmed one leads to the panel's shutdown and the exit flag. The two processes talk
 * through files in the staging folder, so the path functions, the document readers and
 * complete_handoff_request together define that protocol.
 */
#include "korvel/update_handoff.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "korvel/json_documents.h"
#include "korvel/managed_shutdown.h"
#include "korvel/path_safety.h"
#include "korvel/platform_fs.h"
#include "korvel/runtime_paths.h"
#include "korvel/state_files.h"
#include "korvel/utf8_text.h"

namespace korvel {
namespace {

constexpr std::string_view kStagingFolder = "staging";
// The request and acknowledgement names do not depend on the UpdateHelperKind: update_request_path
// and update_ack_path take no helper, so each script has to work with these same two files.
constexpr std::string_view kRequestFile = "windows_update_request.json";
constexpr std::string_view kAckFile = "windows_update_ack.json";
constexpr std::string_view kLogsFolder = "logs";

// Path text as the standard library's path: the u8 form keeps non-ASCII
// names intact on Windows.
std::filesystem::path fs_path(std::string_view path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// The error_code overload turns a missing or unreadable path into false instead of an exception,
// which lets find_update_helper and the acknowledgement loop probe paths that may not exist.
bool is_regular_file(std::string_view path) {
  std::error_code error;
  return std::filesystem::is_regular_file(fs_path(path), error);
}

// The package's size, links followed.
Result<std::uint64_t> file_size_following_links(std::string_view path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(fs_path(path), error);
  if (error) return fail_os(error.value(), "cannot read the metadata of " + quoted_for_message(path));
  return static_cast<std::uint64_t>(size);
}

// Copies the file's bytes to `to`, replacing what is there.
Result<void> copy_file_replacing(std::string_view from, std::string_view to) {
  // The source is opened first, so a helper script that cannot be opened leaves an earlier copy at
  // `to` untouched. A failure later in the loop can leave a partial target; run_update_handoff
  // then stops before starting it.
  Result<FileHandle> source = open_for_read(from);
  if (!source) return std::unexpected(source.error());
  Result<FileHandle> target = open_for_overwrite(to);
  if (!target) return std::unexpected(target.error());
  std::array<std::byte, 65536> buffer;
  for (;;) {
    Result<std::size_t> got = read_some(*source, buffer);
    if (!got) return fail_os(got.error().os_code, "cannot read " + quoted_for_message(from));
    // Zero bytes mean end of file, the only successful way out. With full reads, a 150000-byte
    // file arrives as 65536, 65536 and 18928 bytes, then 0.
    if (*got == 0) return {};
    const std::string_view piece(reinterpret_cast<const char*>(buffer.data()), *got);
    if (auto written = write_all(*target, piece); !written) {
      return fail_os(written.error().os_code, "cannot write " + quoted_for_message(to));
    }
  }
}

// A file that is already absent and a removal that fails look the same to the caller.
void remove_file_quietly(std::string_view path) {
  std::error_code ignored;
  std::filesystem::remove(fs_path(path), ignored);
}

// A hand-off document (request or acknowledgement): UTF-8 text, any number
// of leading byte-order marks skipped.
enum class DocumentFailure { read, parse };
std::expected<Json, std::pair<DocumentFailure, std::string>> read_handoff_document(std::string_view path) {
  Result<std::string> text = read_utf8_file(path);
  if (!text) return std::unexpected(std::pair{DocumentFailure::read, text.error().message});
  auto parsed = parse_json_text(skip_byte_order_marks(*text));
  if (!parsed) return std::unexpected(std::pair{DocumentFailure::parse, parsed.error()});
  return std::move(*parsed);
}

// A non-object document, a missing key and a value that is not a string all give the empty string,
// so callers cannot tell these cases from a field that is really empty.
std::string text_field(const Json& document, std::string_view key) {
  if (!document.is_object()) return {};
  const auto it = document.find(key);
  return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Changes only A to Z and leaves other bytes alone, independent of the locale: "9AF0" becomes
// "9af0".
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::unexpected<std::string> reject(std::string_view text) { return std::unexpected(std::string(text)); }
// The two texts are joined with nothing between them, so a prefix has to bring its own separator.
std::unexpected<std::string> reject(std::string_view prefix, std::string_view error) {
  return std::unexpected(std::string(prefix) + std::string(error));
}

}  // namespace

ProcessSpec windows_update_helper_spec(std::string_view helper_copy, std::string_view request_path) {
  ProcessSpec spec;
  spec.program = "powershell.exe";
  // PowerShell takes everything after -File as the script and its parameters, so the switches for
  // PowerShell itself must stay in front of it, and -RequestPath reaches the script.
  spec.arguments = {"-NoLogo",  "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                    "Bypass",   "-WindowStyle", "Hidden",        "-File",
                    std::string(helper_copy), "-RequestPath", std::string(request_path)};
  spec.detached = true;
  return spec;
}

ProcessSpec linux_update_helper_spec(std::string_view helper_copy, std::string_view request_path) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  // The shell is given the script as a file to read, so the copy needs no execute permission.
  // Inside the script, $1 is "-RequestPath" and $2 is the path.
  spec.arguments = {std::string(helper_copy), "-RequestPath", std::string(request_path)};
  spec.detached = true;
  return spec;
}

std::string update_staging_dir(std::string_view data_root) { return join_path(data_root, kStagingFolder); }

std::string update_request_path(std::string_view data_root) {
  return join_path(update_staging_dir(data_root), kRequestFile);
}

std::string update_ack_path(std::string_view data_root) { return join_path(update_staging_dir(data_root), kAckFile); }

// The name is stem, process id, extension; for shell_pid 4242 the number 4242 stands between the
// two. Shells with different ids get separate copies, while a second attempt by the same shell
// overwrites its own.
std::string update_helper_copy_path(std::string_view data_root, std::uint32_t shell_pid,
                                    const UpdateHelperKind& helper) {
  return join_path(update_staging_dir(data_root), std::string(helper.copy_stem) + std::to_string(shell_pid) +
                                                      std::string(helper.copy_extension));
}

// This is the log named in the early-exit message. The log_path written into the request is a
// different value, taken from supervisor_log_path.
std::string update_helper_log_path(std::string_view data_root, const UpdateHelperKind& helper) {
  return join_path(join_path(data_root, kLogsFolder), helper.log_name);
}

// Tries three places below app_root, then below its parent, and so on upwards, so the nearest
// match wins. For /opt/a/b and max_folders 2, it looks below /opt/a/b and /opt/a but not /opt.
// With max_folders 0 it fails without looking.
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
    // At the top of the path there is no parent to go on with, so the walk can end before
    // max_folders is reached.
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

// Does not report malformed fields: they keep their defaults or become empty, and
// run_update_handoff turns them into rejections. A package_size of 0 counts as present, unlike a
// missing, negative or fractional one.
HandoffRequest read_handoff_request(const Json& document) {
  HandoffRequest request;
  if (!document.is_object()) return request;
  const auto status = document.find("status");
  request.ready = status != document.end() && status->is_string() && status->get<std::string>() == "ready";
  request.package_path = text_field(document, "package_path");
  // nlohmann reads 1024 as an unsigned or signed integer, 1024.0 as a float
  // and -1 as a signed integer; only the first two integer forms count.
  if (const auto size = document.find("package_size"); size != document.end()) {
    if (size->is_number_unsigned()) {
      request.package_size = size->get<std::uint64_t>();
    } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
      // The check for a non-negative value matters for this cast: -1 would otherwise become
      // 18446744073709551615.
      request.package_size = static_cast<std::uint64_t>(size->get<std::int64_t>());
    }
  }
  request.package_sha256 = text_field(document, "package_sha256");
  request.request_id = text_field(document, "request_id");
  return request;
}

// Adds to the document in place, so keys not named here survive, including the original "status"
// and "request_id". The document must be an object, because indexing a JSON array or string by key
// throws; the ready check has established that by the time of the call.
void complete_handoff_request(Json& request, const HandoffCompletion& completion) {
  request["handoff_status"] = "ready";
  // A JSON string must be valid UTF-8, which a file name need not be, hence the lossy conversion
  // of each path.
  request["shell_path"] = utf8_lossy(completion.shell_path);
  request["install_dir"] = utf8_lossy(completion.install_dir);
  request["shell_pid"] = completion.shell_pid;
  request["panel_pid"] = completion.panel_pid;
  request["helper_path"] = utf8_lossy(completion.helper_path);
  request["log_path"] = utf8_lossy(completion.log_path);
  // JSON has no form for NaN or infinity, so such a time is stored as an explicit null.
  request["handoff_at"] = std::isfinite(completion.handoff_at) ? Json(completion.handoff_at) : Json(nullptr);
}

// Needs status "ready", in exactly that spelling, and the same request_id. For the request "r7",
// an acknowledgement with "r6" or with no id is refused. When the request itself has no id, the
// status alone decides.
bool acknowledgement_confirms(const Json& ack, std::string_view request_id) {
  if (!ack.is_object()) return false;
  const auto status = ack.find("status");
  if (status == ack.end() || !status->is_string() || status->get<std::string>() != "ready") return false;
  if (request_id.empty()) return true;
  const auto id = ack.find("request_id");
  return id != ack.end() && id->is_string() && id->get<std::string>() == request_id;
}

std::string handoff_text::helper_exited_early(std::uint32_t exit_code, std::string_view helper_log) {
  return "Windows 更新助手在就绪前已退出（退出码：" + std::to_string(exit_code) + "），更新未执行。诊断日志：" +
         utf8_lossy(helper_log);
}

std::uint32_t reported_exit_code(const ExitStatus& status) {
  // Follows the shell convention for a process ended by a signal: signal 9 is reported as 137,
  // while a normal exit with code 3 stays 3.
  return status.kind == ExitStatus::Kind::signal ? 128 + status.value : status.value;
}

// Each failed step returns its message at once, and the function's own first write comes at step
// 14, so a request refused earlier is still as it was found. Success means that the helper is
// waiting and the panel has stopped; ending the process is left to the caller.
std::expected<void, std::string> run_update_handoff(const ManagedPanelState& state,
                                                    const UpdateHandoffOptions& options) {
  // The pointer is dereferenced unchecked, so options.helper must be set, even when find_helper
  // and start_helper are supplied.
  const UpdateHelperKind& helper = *options.helper;

  // 1. A shutdown has begun: nothing more to hand over.
  if (state.shell_exiting->load()) return reject(handoff_text::kExiting);

  // 2. The application root.
  Result<std::string> app_root = resolve_app_root(options.host);
  if (!app_root) return reject(app_root.error().message);

  // 3. The request.
  const std::string data_root = get_desktop_user_data_root(options.host);
  const std::string staging = update_staging_dir(data_root);
  const std::string request_path = update_request_path(data_root);
  auto document = read_handoff_document(request_path);
  if (!document) {
    const auto& [failure, error] = document.error();
    return reject(failure == DocumentFailure::read ? handoff_text::kRequestRead : handoff_text::kRequestParse,
                  error);
  }
  const HandoffRequest request = read_handoff_request(*document);

  // 4. Ready.
  if (!request.ready) return reject(handoff_text::kNotReady);

  // 5. Inside the staging folder, compared whole component by component.
  if (!path_is_within(normalize_path(request.package_path), normalize_path(staging))) {
    return reject(handoff_text::kOutsideStaging);
  }

  // 6. The package's metadata, of the path as written.
  Result<std::uint64_t> actual_size = file_size_following_links(request.package_path);
  if (!actual_size) return reject(handoff_text::kPackageRead, actual_size.error().message);

  // 7-9. Size first, so that a package of the wrong size is never read.
  if (!request.package_size) return reject(handoff_text::kSizeMissing);
  // Only the expected digest is folded to lower case, so the comparison relies on
  // compute_file_sha256 returning lower-case hex. A missing digest is empty here and matches no
  // computed one.
  const std::string expected_sha256 = ascii_lower(request.package_sha256);
  if (*actual_size != *request.package_size) return reject(handoff_text::kSizeMismatch);

  // 10. The digest.
  Result<std::string> actual_sha256 = compute_file_sha256(request.package_path);
  if (!actual_sha256) return reject(actual_sha256.error().message);
  if (*actual_sha256 != expected_sha256) return reject(handoff_text::kHashMismatch);

  // 11. The shell's executable and the folder that holds it.
  Result<std::string> shell_path = options.host.current_exe_path();
  if (!shell_path) return reject(shell_path.error().message);
  const std::optional<std::string> install_dir = parent_path(*shell_path);
  if (!install_dir || install_dir->empty()) return reject(handoff_text::kNoInstallDir);

  // 12. The panel runtime to hand over; the slot's lock is held for this only.
  std::uint32_t panel_pid = 0;
  {
    // The id is copied out and the lock released before the wait for the helper, which may last as
    // long as ack_timeout; step 22 hands this same slot to the shutdown.
    std::lock_guard lock(state.panel_process->lock);
    if (!state.panel_process->child) return reject(handoff_text::kNoPanel);
    panel_pid = state.panel_process->child->id();
  }

  // 13. The helper script.
  Result<std::string> helper_source =
      options.find_helper ? options.find_helper(*app_root) : find_update_helper(*app_root, helper);
  if (!helper_source) return reject(handoff_text::kHelperNotFound, helper_source.error().message);

  // 14-15. The copy that is run, so that the helper can replace the installation it came from.
  if (auto made = create_directories(staging); !made) return reject(made.error().message);
  const std::string helper_copy = update_helper_copy_path(data_root, options.shell_pid, helper);
  if (auto copied = copy_file_replacing(*helper_source, helper_copy); !copied) {
    return reject(handoff_text::kHelperCopy, copied.error().message);
  }

  // 16-17. An acknowledgement from an earlier attempt must not confirm this one.
  const std::string ack_path = update_ack_path(data_root);
  // This has to come before the helper starts, or it could delete the new helper's answer. Should
  // the removal fail, a non-empty request_id still tells the old file from the new one.
  remove_file_quietly(ack_path);

  // 18. The completed request.
  Json completed = std::move(*document);
  complete_handoff_request(completed, HandoffCompletion{
                                          .shell_path = *shell_path,
                                          .install_dir = *install_dir,
                                          .shell_pid = options.shell_pid,
                                          .panel_pid = panel_pid,
                                          .helper_path = helper_copy,
                                          .log_path = supervisor_log_path(data_root),
                                          .handoff_at = get_timestamp(),
                                      });
  // Written before the start because the helper receives this very path as -RequestPath and needs
  // the added fields.
  if (auto written = write_atomic_json(request_path, completed); !written) {
    return reject(written.error().message);
  }

  // 19. The helper.
  const ProcessSpec spec = helper.start_spec(helper_copy, request_path);
  Result<ChildProcess> started = options.start_helper ? options.start_helper(spec) : start_child_process(spec);
  if (!started) return reject(handoff_text::kHelperStart, started.error().message);
  std::optional<ChildProcess> helper_process(std::move(*started));
  // Taken now because the log line of step 21 needs the id after the handle is gone.
  const std::uint32_t helper_pid = helper_process->id();

  // 20. Its acknowledgement: looked for at once, then after every pause.
  const auto deadline = options.clock.now() + options.ack_timeout;
  for (;;) {
    // The time is checked before the file. With a timeout of 500 ms and pauses of 200 ms, it looks
    // at about 0, 200 and 400 ms and gives up on waking at 600. A timeout of zero gives up before
    // the first look.
    if (options.clock.now() >= deadline) {
      // Reaped once killed, so that no zombie stays with the running shell.
      if (helper_process->terminate()) (void)helper_process->wait();
      return reject(handoff_text::kAckTimeout);
    }
    // Checked before the acknowledgement, so a helper that has already ended counts as failed even
    // if it left a valid file behind.
    Result<std::optional<ExitStatus>> exited = helper_process->try_wait();
    if (!exited) return reject(handoff_text::kHelperWatch, exited.error().message);
    if (*exited) {
      return std::unexpected(handoff_text::helper_exited_early(reported_exit_code(**exited),
                                                               update_helper_log_path(data_root, helper)));
    }
    if (is_regular_file(ack_path)) {
      auto ack = read_handoff_document(ack_path);
      // An acknowledgement that cannot be read or parsed, perhaps because it is still being
      // written, or that belongs to another request, is no error: the loop looks again after the
      // pause.
      if (ack && acknowledgement_confirms(*ack, request.request_id)) break;
    }
    options.clock.sleep_for(options.poll_interval);
  }

  // 21. Confirmed: the helper goes on without the shell.
  helper_process.reset();
  if (auto logged = append_supervisor_log(data_root, "windows update helper confirmed ready with PID " +
                                                         std::to_string(helper_pid) +
                                                         "; beginning update-and-exit");
      !logged) {
    return reject(logged.error().message);
  }

  // 22. The panel runtime.
  const bool stopped = options.shutdown_panel ? options.shutdown_panel(state.panel_process, state.shell_exiting)
                                              : shutdown_managed_panel(state.panel_process, state.shell_exiting);
  if (!stopped) return reject(handoff_text::kPanelStop);

  // 23. The caller ends the process.
  state.shell_exiting->exchange(true);
  (void)append_supervisor_log(data_root, "update-and-exit completed; exiting Varno shell");
  return {};
}

}  // namespace korvel
