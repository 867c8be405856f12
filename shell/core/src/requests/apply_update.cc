// "apply_update": verify a prepared update (plan, staged manifest, package,
// backup and rollback plan; or manifest, staging status and package; or just
// a named file) and report it as planned. Nothing is replaced.
#include <cstdint>
#include <optional>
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

// Keys that must be present before either verifying form trusts the manifest enough to go on;
// their types and values are judged later, where each one is used.
constexpr std::string_view kManifestKeys[] = {"schema_version", "app_version",    "runtime_version",
                                              "platform",       "package_url",    "package_sha256",
                                              "package_size"};

// Tests presence only, so a manifest with an empty package_sha256 passes here and is turned down
// by the later hash checks.
bool has_basic_manifest_fields(const Json& manifest) {
  if (!manifest.is_object()) return false;
  for (const std::string_view key : kManifestKeys) {
    if (!has_field(manifest, key)) return false;
  }
  return true;
}

// A step failure: the step name and the message.
struct Failure {
  std::string step;
  std::string message;
};

// Shared by both verifying forms: the package's hash and size against the
// manifest (and, in the plan form, the plan's optional size).
std::optional<Failure> verify_package_content(const std::string& package, const Json& manifest,
                                              const Json* plan) {
  // A missing or non-string hash arrives here as an empty string, which cannot equal a computed
  // digest, so it ends as a mismatch.
  const std::string manifest_sha = string_field_or_empty(manifest, "package_sha256");
  const auto digest = compute_file_sha256(package);
  if (!digest) {
    return Failure{"verify_staging", "Failed to compute file SHA256: " + digest.error().message};
  }
  // Only the manifest side is lowered, so this relies on compute_file_sha256 returning lower-case
  // hex. A manifest hash written in capitals still matches.
  if (*digest != ascii_lower(manifest_sha)) {
    return Failure{"verify_staging", "Recalculated file SHA256 (" + *digest + ") does not match manifest (" +
                                         manifest_sha + ")"};
  }
  // The earlier field check proved only that the key exists. A value that is not a non-negative
  // integer therefore fails here, under the same message as a missing one.
  const auto expected_size = non_negative_integer_field(manifest, "package_size");
  if (!expected_size) return Failure{"verify_staging", "Missing package_size in staged manifest"};
  const auto size = file_size(package);
  if (!size) return Failure{"verify_staging", "Failed to get package file metadata: " + size.error().message};
  const std::uint64_t actual_size = *size;
  if (actual_size != *expected_size) {
    return Failure{"verify_staging", "Package size mismatch: actual size (" + std::to_string(actual_size) +
                                         ") vs manifest (" + std::to_string(*expected_size) + ")"};
  }
  // The manifest form has no plan and passes null, which skips this comparison.
  if (plan != nullptr) {
    // The plan's size is optional: without a usable value the manifest's size alone decides. With
    // an actual size of 1000 and a manifest size of 1000, a plan saying 900 fails and a plan
    // without the key passes.
    if (const auto plan_size = non_negative_integer_field(*plan, "package_size"); plan_size && *plan_size != actual_size) {
      return Failure{"verify_staging", "Package size mismatch: actual size (" + std::to_string(actual_size) +
                                           ") vs update plan (" + std::to_string(*plan_size) + ")"};
    }
  }
  return std::nullopt;
}

// Runs one form of the action over a borrowed request. Each form appends passed steps to the
// request and stops at the first failure; both outcomes move the step list into the result. An
// object therefore serves a single form call, since afterwards the request no longer holds its
// steps.
class ApplyUpdate {
 public:
  explicit ApplyUpdate(ActionRequest& request)
      : request_(request),
        style_(request.path_style),
        staging_root_(normalize_lexically(user_data_layout(request.user_data_root, style_).staging_dir(), style_)) {}

  // Follows the chain from plan to staged manifest, package, rollback plan and backup manifest,
  // requiring the hashes, sizes and backup ids along it to agree.
  ExecutionResult plan_form(const std::string& plan_path_text);
  // Works without a plan: the staging status file names the package, and its hash must agree with
  // the manifest's.
  ExecutionResult manifest_form(const std::string& manifest_text);
  ExecutionResult file_form(const std::string& file_text);

 private:
  // Ends the run with the steps passed so far plus the failed one. This overload takes the pair
  // that verify_package_content returns, so its step name is kept.
  ExecutionResult fail(Failure failure) {
    return fail_step(std::move(request_.steps), std::move(failure.step), std::move(failure.message));
  }
  ExecutionResult fail(std::string step, std::string message) {
    return fail_step(std::move(request_.steps), std::move(step), std::move(message));
  }
  // Records a successful step. Call it only once all checks reported under that name are done,
  // because the order of these entries is the order the result shows.
  void pass(std::string step, std::string detail) {
    request_.steps.push_back({std::move(step), true, std::move(detail)});
  }
  // Paths inside plans and status files belong to the user-data root.
  std::string resolve(std::string_view text) const {
    // With a user-data root of /data and POSIX rules, "s/pkg.zip" becomes /data/s/pkg.zip; an
    // absolute text keeps its own root.
    return resolve_path(text, request_.user_data_root, style_);
  }
  // Expects a path that has been through resolve(), because staging_root_ is normalised too and
  // the two are compared under the same style.
  bool inside_staging(const std::string& resolved) const {
    return path_is_within(resolved, staging_root_, style_);
  }

  // Borrowed from the handler, whose parameter must outlive this object.
  ActionRequest& request_;
  // Must stay declared before staging_root_: members are initialised in declaration order, and
  // that initialiser reads style_.
  PathStyle style_;
  std::string staging_root_;
};

ExecutionResult ApplyUpdate::plan_form(const std::string& plan_path_text) {
  // The update plan.
  const std::string plan_path = resolve(plan_path_text);
  // Tested before reading so that an absent file gets its own message, quoting the path as the
  // plan's sender wrote it rather than the resolved form.
  if (!path_exists(plan_path)) {
    return fail("validate_manifest", "Update plan file not found: " + plan_path_text);
  }
  auto plan = read_document(plan_path, "update plan");
  if (!plan) return fail("validate_manifest", plan.error());
  const std::string manifest_text = string_field_or_empty(*plan, "staged_manifest_path");
  // A document that is valid JSON but not an object, such as an array, is reported like a missing
  // key.
  if (!plan->is_object() || manifest_text.empty()) {
    return fail("validate_manifest", "Missing staged_manifest_path in update plan");
  }

  // The staged manifest it names.
  const std::string manifest_path = resolve(manifest_text);
  if (!path_exists(manifest_path)) {
    return fail("validate_manifest", "Staged manifest file not found: " + manifest_text);
  }
  auto manifest = read_document(manifest_path, "staged manifest");
  if (!manifest) return fail("validate_manifest", manifest.error());
  if (!has_basic_manifest_fields(*manifest)) return fail("validate_manifest", "Missing basic fields in manifest");
  pass("validate_manifest", "Staged manifest validation passed");

  // The package.
  const std::string package_text = string_field_or_empty(*plan, "package_path");
  if (package_text.empty()) return fail("verify_staging", "Missing package_path in update plan");
  const std::string package_path = resolve(package_text);
  if (!path_exists(package_path)) {
    return fail("verify_staging", "Staged package file not found: " + package_text);
  }
  // The package path comes from the plan file, not from the payload, so the pipeline's payload
  // path check has not seen it. It is confined here, before the file is opened for hashing.
  if (!inside_staging(package_path)) {
    return fail("verify_staging", "Staged package path escapes staging directory: " + package_text);
  }
  const std::string manifest_sha = string_field_or_empty(*manifest, "package_sha256");
  if (manifest_sha.empty()) return fail("verify_staging", "Missing package_sha256 in staged manifest");
  const std::string plan_sha = string_field_or_empty(*plan, "package_sha256");
  if (plan_sha.empty()) return fail("verify_staging", "Missing package_sha256 in update plan");
  // Both sides are lowered, so "AB12" and "ab12" agree. The empty checks above keep two missing
  // hashes from counting as a match.
  if (ascii_lower(manifest_sha) != ascii_lower(plan_sha)) {
    return fail("verify_staging", "Package SHA256 mismatch between manifest (" + manifest_sha +
                                      ") and update plan (" + plan_sha + ")");
  }
  // Manifest and plan agreeing says nothing about the bytes on disk, so the file itself is now
  // hashed and measured. Passing the plan adds its optional size to the comparison.
  if (auto failure = verify_package_content(package_path, *manifest, &*plan)) {
    return fail(std::move(*failure));
  }
  pass("verify_staging", "sha256 and size verified");

  // The backup and the rollback plan.
  const std::string backup_id = string_field_or_empty(*plan, "backup_id");
  if (backup_id.empty()) return fail("verify_backup", "Missing backup_id in update plan");
  // The rollback plan has a fixed place in the user-data layout; the update plan does not name it.
  const std::string rollback_path = user_data_layout(request_.user_data_root, style_).rollback_plan();
  if (!path_exists(rollback_path)) {
    return fail("verify_rollback_plan", "Rollback plan file not found");
  }
  auto rollback = read_document(rollback_path, "rollback plan");
  if (!rollback) return fail("verify_rollback_plan", rollback.error());
  const std::string rollback_backup_id = string_field_or_empty(*rollback, "backup_id");
  // backup_id is known to be non-empty here, so a rollback plan without an id fails instead of
  // matching an equally missing one.
  if (rollback_backup_id != backup_id) {
    return fail("verify_backup", "Backup ID mismatch: update plan '" + backup_id + "' vs rollback plan '" +
                                     rollback_backup_id + "'");
  }
  const std::string backup_text = string_field_or_empty(*rollback, "backup_path");
  if (backup_text.empty()) return fail("verify_backup", "Missing backup_path in rollback plan");
  // backup_path is read from the rollback plan and so was not covered by the payload check either.
  // The test comes before the path is used to reach the backup manifest.
  if (!check_path_traversal(backup_text, request_.expected_root, request_.user_data_root, style_)) {
    return fail("verify_backup", "Path traversal detected in backup_path: " + backup_text);
  }
  // backup_path names a folder; the manifest inside it has the shared fixed name.
  const std::string backup_manifest_path = join_path(resolve(backup_text), shared_names().backup_manifest, style_);
  if (!path_exists(backup_manifest_path)) {
    return fail("verify_backup", "Backup manifest file not found: " + backup_manifest_path);
  }
  auto backup_manifest = read_document(backup_manifest_path, "backup manifest");
  if (!backup_manifest) return fail("verify_backup", backup_manifest.error());
  const std::string backup_status = string_field_or_empty(*backup_manifest, "status");
  // An absent or non-string status reads as empty and is refused like any other value, since
  // nothing but "success" passes.
  if (backup_status != "success") return fail("verify_backup", "Backup status is not success: " + backup_status);
  pass("verify_backup", "Backup verified at " + backup_text);

  const std::string rollback_status = string_field_or_empty(*rollback, "status");
  // Checked after verify_backup has passed, so a rollback plan in another state leaves a result
  // that shows the backup as verified and this step as the failure.
  if (rollback_status != "planned") {
    return fail("verify_rollback_plan", "Rollback plan status is not planned: " + rollback_status);
  }
  pass("verify_rollback_plan", "Rollback plan verified as planned");
  // The remaining steps are report entries only: reaching them means that all checks passed, and
  // no file is changed.
  pass("apply_update_planned", "Update step planned");
  pass("apply_update_skipped_dry_run", "Skipped actual code substitution in dry-run mode");
  pass("planned_release", std::string(kPlannedReleaseDetail));
  return succeed(std::move(request_.steps));
}

ExecutionResult ApplyUpdate::manifest_form(const std::string& manifest_text) {
  // The manifest is read where the traversal check of the pipeline looked:
  // a relative value belongs to the expected runtime root (never to whatever
  // folder the shell happens to run in).
  const std::string manifest_path = resolve_path(manifest_text, request_.expected_root, style_);
  if (!path_exists(manifest_path)) {
    return fail("validate_manifest", "Manifest file not found: " + manifest_text);
  }
  auto manifest = read_document(manifest_path, "manifest");
  if (!manifest) return fail("validate_manifest", manifest.error());
  if (!has_basic_manifest_fields(*manifest)) return fail("validate_manifest", "Missing basic fields in manifest");
  pass("validate_manifest", "Manifest basic fields validation passed");

  // The staging status, read from the user-data root as configured.
  const std::string status_path = user_data_layout(request_.raw_user_data_root, style_).staging_status();
  if (!path_exists(status_path)) return fail("verify_staging", "Staging status file not found");
  auto status = read_document(status_path, "staging status");
  if (!status) return fail("verify_staging", status.error());
  const std::string staging_state = string_field_or_empty(*status, "status");
  // A missing status reads as empty and counts as not ready.
  if (staging_state != "ready") return fail("verify_staging", "Staging is not ready: status=" + staging_state);
  const std::string staged_sha = string_field_or_empty(*status, "package_sha256");
  const std::string manifest_sha = string_field_or_empty(*manifest, "package_sha256");
  // The empty test matters because the manifest check proved presence only: with an empty hash on
  // both sides the comparison alone would succeed.
  if (staged_sha.empty() || staged_sha != manifest_sha) {
    return fail("verify_staging", "Staged package SHA256 mismatch: staged=" + staged_sha +
                                      " vs manifest=" + manifest_sha);
  }

  // The package.
  const std::string package_text = string_field_or_empty(*status, "package_path");
  // Two bases are in play in this form: a relative manifest path belongs to the expected root,
  // whereas this one, taken from the status file, belongs to the user-data root.
  const std::string package_path = resolve(package_text);
  if (!path_exists(package_path)) {
    return fail("verify_staging", "Staged package file does not exist: " + package_text);
  }
  if (!inside_staging(package_path)) {
    return fail("verify_staging", "Staged package path escapes staging directory: " + package_text);
  }
  // The status file supplied only the path and a hash to compare. The size and the real digest are
  // checked against the manifest, with no plan to consult.
  if (auto failure = verify_package_content(package_path, *manifest, nullptr)) {
    return fail(std::move(*failure));
  }
  pass("verify_staging", "sha256 and size verified");
  pass("apply_update_planned", "Update plan generated");
  pass("apply_update_skipped_dry_run", "Skipped actual code substitution in dry-run mode");
  pass("planned_release", std::string(kPlannedReleaseDetail));
  return succeed(std::move(request_.steps));
}

// Only records the named file and succeeds; the file is neither opened nor looked up here.
ExecutionResult ApplyUpdate::file_form(const std::string& file_text) {
  pass("validate_target_version", "apply_update dry-run validation passed for " + file_text);
  pass("planned_release", std::string(kPlannedReleaseDetail));
  return succeed(std::move(request_.steps));
}

// The value of `key` when present (of any type, a non-string counting as
// empty), else that of `fallback`.
std::string first_present(const Json& payload, std::string_view key, std::string_view fallback) {
  // Presence decides, not content: with manifest_path "" and staged_manifest_path "m.json" the
  // result is empty, and the handler moves on to the update_file pair.
  return has_field(payload, key) ? string_field_or_empty(payload, key) : string_field_or_empty(payload, fallback);
}

}  // namespace

// Picks the form by the first non-empty path, the most thorough form first: a payload with both
// update_plan_path and update_file runs the plan form, and the file entry is ignored. A null
// payload falls through to the failure at the end.
ExecutionResult handle_apply_update(ActionRequest request) {
  // Holds a reference to the by-value parameter, which stays alive until this function returns.
  ApplyUpdate update(request);
  if (request.payload != nullptr) {
    const Json& payload = *request.payload;
    if (const std::string plan = string_field_or_empty(payload, "update_plan_path"); !plan.empty()) {
      return update.plan_form(plan);
    }
    if (const std::string manifest = first_present(payload, "manifest_path", "staged_manifest_path");
        !manifest.empty()) {
      return update.manifest_form(manifest);
    }
    if (const std::string file = first_present(payload, "update_file", "update_path"); !file.empty()) {
      return update.file_form(file);
    }
  }
  // The steps are still in the request here, because each form that runs returns its result
  // directly.
  return fail_step(std::move(request.steps), "validate_target_version",
                   "Missing update_file or update_path or update_plan_path in payload");
}

}  // namespace korvel
