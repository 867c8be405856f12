// "restore_backup": check a dry-run restore request against the backups
// folder, the allowed targets, the backup's manifest and its links, then
// report the restore it plans. No file is copied.
#include <algorithm>
#include <vector>
#include <string>
#include <utility>

#include "korvel/paths/desktop_layout.h"
#include "korvel/paths/path_safety.h"
#include "korvel/requests/actions.h"
#include "korvel/json/json_fields.h"
#include "requests/documents.h"
#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"

namespace korvel {
namespace {

using request_documents::resolve_path;
using request_documents::Json;
using request_documents::read_document;

// Compares whole strings exactly, so a differing case or a trailing slash makes a target unknown.
bool is_allowed_restore_target(std::string_view target) {
  const std::vector<std::string>& allowed = shared_names().restore_targets;
  return std::find(allowed.begin(), allowed.end(), target) != allowed.end();
}

// Expects string elements, which the caller has checked before; get would throw on another type.
// An empty array gives an empty string.
std::string join_targets(const Json& targets) {
  std::string joined;
  for (const Json& target : targets) {
    if (!joined.empty()) joined += ", ";
    joined += target.get<std::string>();
  }
  return joined;
}

}  // namespace

// Works through the checks in a fixed order and returns at the first one that fails, with the
// steps recorded so far plus one failed step. The planned steps are added only after the last
// check, so a failed result never lists them.
ExecutionResult handle_restore_backup(ActionRequest request) {
  constexpr std::string_view kRequestStep = "validate_restore_request";
  // Moves the steps out of the request, so each call has to be followed by a return.
  auto fail = [&](std::string_view step, std::string message) {
    return fail_step(std::move(request.steps), std::string(step), std::move(message));
  };

  // The request's own fields.
  const Json* payload = request.payload;
  const std::string backup_id = payload ? string_field_or_empty(*payload, "backup_id") : std::string();
  const std::string backup_text = payload ? string_field_or_empty(*payload, "backup_path") : std::string();
  // Only the JSON boolean true counts: a missing field, the string "true" and the number 1 all
  // leave dry_run false and end in the refusal below.
  const bool dry_run = payload && has_field(*payload, "dry_run") && (*payload)["dry_run"].is_boolean() &&
                       (*payload)["dry_run"].get<bool>();
  // The payload test stands first because has_field dereferences the pointer.
  if (!payload || backup_id.empty() || backup_text.empty() || !has_field(*payload, "restore_targets") || !dry_run) {
    return fail(kRequestStep, "Missing required parameters in restore_backup payload");
  }
  const Json& targets = (*payload)["restore_targets"];
  if (!targets.is_array()) return fail(kRequestStep, "restore_targets must be an array");

  const PathStyle style = request.path_style;
  const std::string backups_root = normalize_lexically(user_data_layout(request.user_data_root, style).backups_dir(), style);
  const std::string backup_folder = resolve_path(backup_text, request.user_data_root, style);
  // Both sides are resolved with the same path style before they are compared. The backups folder
  // itself is refused too: with a root of /d/b, the folder /d/b/one passes while /d/b and /d/other
  // do not.
  if (!path_is_within(backup_folder, backups_root, style) || paths_equal(backup_folder, backups_root, style)) {
    return fail(kRequestStep,
                "检测到非法的路径穿越操作: payload['backup_path']=" + backup_text + " 超出备份目录范围");
  }
  // The type is tested before get is called, and one unlisted target refuses the whole request.
  for (const Json& target : targets) {
    if (!target.is_string()) return fail(kRequestStep, "restore_targets elements must be strings");
    if (!is_allowed_restore_target(target.get<std::string>())) {
      return fail(kRequestStep, "不允许恢复目标 (非白名单): " + target.get<std::string>());
    }
  }
  // Recorded once all field checks have passed, so a later failure under verify_backup follows
  // this successful step in the result.
  request.steps.push_back({std::string(kRequestStep), true, "Restore request format and boundary validation passed"});

  // The backup's manifest.
  const std::string& manifest_name = shared_names().backup_manifest;
  // The manifest is looked up only inside a folder that has passed the boundary check above.
  const std::string manifest_path = join_path(backup_folder, manifest_name, style);
  if (!path_exists(manifest_path)) {
    return fail("verify_backup", "备份 " + backup_id + ": 清单文件 " + manifest_name + " 不存在");
  }
  auto manifest = read_document(manifest_path, "backup manifest");
  if (!manifest) return fail("verify_backup", manifest.error());
  const std::string status = string_field_or_empty(*manifest, "status");
  // Valid JSON that is not an object is refused here as well, so the lookups that follow work on
  // an object.
  if (!manifest->is_object() || status != "success") {
    return fail("verify_backup", "备份 " + backup_id + ": 状态不是 success: " + status);
  }
  const std::string manifest_backup_id = string_field_or_empty(*manifest, "backup_id");
  // The request names the folder and the id separately, and this ties them together: an id of b2
  // with a folder whose manifest says b1 stops here.
  if (manifest_backup_id != backup_id) {
    return fail("verify_backup",
                "备份清单 backup_id (" + manifest_backup_id + ") 与请求 (" + backup_id + ") 不匹配");
  }

  // No link in the backup may lead out of the user-data root.
  const auto links_ok = check_symlinks_in_dir(backup_folder, request.user_data_root);
  // The result has two layers: an error means the walk itself failed, while a false value means it
  // found a link leading outside. Both end the request.
  if (!links_ok) {
    return fail("verify_backup", "遍历备份目录校验 symlink 时出错: " + links_ok.error().message);
  }
  if (!*links_ok) return fail("verify_backup", "备份目录包含指向 user_data_root 之外的非法 symlink");

  // The count is copied into the message as JSON text without a type check: the number 12 appears
  // as 12, and a missing field as 0.
  const auto total = manifest->find("total_files");
  const std::string total_files = total != manifest->end() ? to_compact_json(*total) : std::string("0");
  const std::string joined = join_targets(targets);
  // Nothing from here on can refuse the request. The entries are records only; no process is
  // stopped or started.
  auto& steps = request.steps;
  steps.push_back({"verify_backup", true, "Backup manifest verified: status=success, total_files=" + total_files});
  steps.push_back({"verify_restore_targets", true, "Restore targets verified: " + joined});
  steps.push_back({"stop_panel_planned", true, "Planned to stop FastAPI panel process"});
  steps.push_back({"restore_files_planned", true, "Planned to overwrite/restore: " + joined});
  steps.push_back({"start_panel_planned", true, "Planned to restart FastAPI panel process"});
  steps.push_back({"restore_skipped_dry_run", true, "Skipped actual backup restoration in dry-run mode"});
  steps.push_back({"planned_release", true, std::string(kPlannedReleaseDetail)});
  return succeed(std::move(steps));
}

}  // namespace korvel
