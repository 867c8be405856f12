// "apply_update" in its three forms, end to end through the pipeline.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvel/json/json_documents.h"
#include "korvel/paths/path_safety.h"
#include "requests/request_fixtures.h"

namespace korvel {
namespace {

using namespace korvel::testing;

// The size matters as much as the text: the manifest and the plan both state 15, and the size
// messages expect 15 as the actual size.
constexpr std::string_view kPackage = "tarnbo package\n";  // 15 bytes
// The hash the handler is expected to calculate from kPackage. A change to the package bytes needs
// a new value here and in kShaUpper.
constexpr std::string_view kSha = "bf904502b5c79ad3389705cbb129228e77641f0c49a144ae70bf3d6202423ebe";
// The same digits as kSha in capitals. The plan form accepts them as equal, the manifest form does
// not.
constexpr std::string_view kShaUpper = "BF904502B5C79AD3389705CBB129228E77641F0C49A144AE70BF3D6202423EBE";
// Has the length of a real hash but differs from kSha, so cases that use it fail on comparison and
// not on a missing value.
constexpr std::string_view kOtherSha = "0000000000000000000000000000000000000000000000000000000000000000";

// A manifest that passes every check. The hash is spliced between two raw strings, which carry the
// JSON quotes on either side of it.
Json manifest() {
  return Json::parse(R"({"schema_version":"1.0.0","app_version":"0.1.37","runtime_version":"2024.6",
      "platform":"windows-x64","package_url":"https://updates.example/pkg.zip","package_sha256":")" +
                     std::string(kSha) + R"(","package_size":15})");
}

// Agrees with manifest() on hash and size. Its backup_id "b1" must also match the rollback plan,
// whose backup_path leads on to the backup manifest.
Json update_plan() {
  return Json::parse(R"({"staged_manifest_path":"staging/manifest.json","package_path":"staging/pkg.zip",
      "package_sha256":")" + std::string(kSha) + R"(","package_size":15,"backup_id":"b1"})");
}

// A prepared update: package, manifest, plan, staging status, rollback plan
// and a successful backup, all where the panel service puts them.
struct PreparedUpdate {
  // The documents are written so that they agree with each other: hash kSha, size 15, backup "b1".
  // A case then breaks a single link, so the failure it expects has one cause. A new field that
  // the handler checks has to be added here, or the success cases fail too.
  PreparedUpdate() {
    f.write_lock("apply_update", "r1");
    f.write("staging/pkg.zip", kPackage);
    f.write_json("staging/manifest.json", manifest());
    f.write_json("staging/update_plan.json", update_plan());
    // Read by the manifest form, which takes the package path and hash from here where the plan
    // form takes them from the update plan.
    f.write_json("staging/staging_status.json",
            Json{{"status", "ready"}, {"package_sha256", kSha}, {"package_path", "staging/pkg.zip"}});
    // "planned" is the one status the plan form's success case shows as accepted; a case below
    // changes it to "executed" and expects a refusal.
    f.write_json("supervisor/rollback_plan.json",
            Json{{"backup_id", "b1"}, {"backup_path", "backups/b1"}, {"status", "planned"}});
    f.write_json("backups/b1/backup_manifest.json", Json{{"status", "success"}, {"backup_id", "b1"}, {"total_files", 3}});
  }

  // Reads the document, lets `change` alter it and writes it back. The file must exist and hold
  // valid JSON, as parse throws otherwise. Const because only the folder on disk changes, which
  // lets the cases take the update by const reference.
  void edit(std::string_view relative, const std::function<void(Json&)>& change) const {
    Json document = Json::parse(read_file(RequestFixture::native(f.ud_path(relative))));
    change(document);
    f.write_json(relative, document);
  }
  // Removing a file that is not there is no error, so a misspelt path would leave the update
  // complete and the case would see a success instead of its failure.
  void remove(std::string_view relative) const { std::filesystem::remove(RequestFixture::native(f.ud_path(relative))); }

  Json run(const Json& payload) const { return f.run(f.request("apply_update", payload)); }

  // Open to the cases, which need f.write for content that edit() cannot produce, such as broken
  // JSON or bytes that are not UTF-8.
  RequestFixture f;
};

// The payload's key chooses the form: this one leads to the checks of plan, package, rollback plan
// and backup.
const Json kPlanPayload{{"update_plan_path", "staging/update_plan.json"}};
// Leads to the shorter form, which checks the manifest against the staging status and reports no
// backup steps.
const Json kManifestPayload{{"manifest_path", "staging/manifest.json"}};

// Pipeline steps, then the handler's passed steps, then the failure.
Json failure_after(std::vector<Json> passed, std::string_view failed_step, std::string_view message) {
  // These three come first in every expected outcome, so `passed` holds only the handler's own
  // steps. The whole outcome is compared, so a step too many or too few fails the test as well as
  // a wrong message.
  std::vector<Json> steps{contract_passed(), lock_passed(), bot_status("idle")};
  steps.insert(steps.end(), passed.begin(), passed.end());
  steps.push_back(step(failed_step, false, message));
  return failed(steps);
}

using Prepare = std::function<void(const PreparedUpdate&)>;

// `expected` is built with the table, before any PreparedUpdate of the run exists. It therefore
// cannot contain a path inside the test's folder; a message with a full path needs a test of its
// own.
struct UpdateCase {
  const char* name;
  Prepare prepare;
  Json expected;
};

// Runs the same payload against each case's variation of the prepared update.
void run_cases(const Json& payload, const std::vector<UpdateCase>& cases) {
  for (const UpdateCase& c : cases) {
    // Made anew for each case, so the damage done by one `prepare` never reaches the next.
    const PreparedUpdate update;
    c.prepare(update);
    // Compares the serialised text, so key order counts. The case name is the only hint to the
    // failing row, as all rows share this line.
    EXPECT_EQ(update.run(payload).dump(), c.expected.dump()) << c.name;
  }
}

// The steps that later failures must list as already passed. The texts have to match the handler's
// to the letter.
const Json kManifestPassed = step("validate_manifest", true, "Staged manifest validation passed");
const Json kStagingPassed = step("verify_staging", true, "sha256 and size verified");
// Names the backup by the relative path from the rollback plan, not by its full path.
const Json kBackupPassed = step("verify_backup", true, "Backup verified at backups/b1");

// Also the expected outcome of the variations that the plan form tolerates: a hash in capitals, a
// plan without a size and a plan size given as text.
Json plan_form_success() {
  return succeeded({contract_passed(), lock_passed(), bot_status("idle"), kManifestPassed, kStagingPassed,
                    kBackupPassed, step("verify_rollback_plan", true, "Rollback plan verified as planned"),
                    step("apply_update_planned", true, "Update step planned"),
                    step("apply_update_skipped_dry_run", true, "Skipped actual code substitution in dry-run mode"),
                    planned_release()});
}

TEST(ApplyUpdate, PlanFormVerifiesEverythingAndPlans) {
  // The temporary PreparedUpdate lives until the end of the full expression, so its files are
  // still there while the request runs.
  EXPECT_EQ(PreparedUpdate().run(kPlanPayload).dump(), plan_form_success().dump());
}

// The rows follow the order of the checks, and the passed steps in each show how far the handler
// came. The rollback plan is read before the backup is checked, but its status is judged after: a
// missing plan fails with no backup step, an "executed" one only after kBackupPassed. The
// manifest's size must be a whole number of zero or more, so 15.0 and -1 count as missing, while a
// plan size that is absent or text is skipped.
TEST(ApplyUpdate, PlanFormChecksInOrder) {
  // Taken from the parser itself, so the test does not depend on the parser's wording. The cases
  // that use it must write exactly these bytes, an object cut off inside its first key.
  const std::string parse_error = parse_json_text("{\"staged").error();
  run_cases(kPlanPayload, {
      {"plan missing", [](const PreparedUpdate& u) { u.remove("staging/update_plan.json"); },
       failure_after({}, "validate_manifest", "Update plan file not found: staging/update_plan.json")},
      {"plan not JSON", [](const PreparedUpdate& u) { u.f.write("staging/update_plan.json", "{\"staged"); },
       failure_after({}, "validate_manifest", "Failed to parse update plan JSON: " + parse_error)},
      {"plan not an object", [](const PreparedUpdate& u) { u.f.write("staging/update_plan.json", "[]"); },
       failure_after({}, "validate_manifest", "Missing staged_manifest_path in update plan")},
      {"plan without manifest path",
       [](const PreparedUpdate& u) { u.edit("staging/update_plan.json", [](Json& p) { p.erase("staged_manifest_path"); }); },
       failure_after({}, "validate_manifest", "Missing staged_manifest_path in update plan")},
      {"manifest missing",
       [](const PreparedUpdate& u) {
         // No file of this name is written, so the plan is valid and only the lookup of the
         // manifest fails.
         u.edit("staging/update_plan.json", [](Json& p) { p["staged_manifest_path"] = "staging/m2.json"; });
       },
       failure_after({}, "validate_manifest", "Staged manifest file not found: staging/m2.json")},
      {"manifest lacks a basic field",
       [](const PreparedUpdate& u) { u.edit("staging/manifest.json", [](Json& m) { m.erase("platform"); }); },
       failure_after({}, "validate_manifest", "Missing basic fields in manifest")},
      {"manifest not an object", [](const PreparedUpdate& u) { u.f.write("staging/manifest.json", "\"manifest\""); },
       failure_after({}, "validate_manifest", "Missing basic fields in manifest")},
      {"plan without package path",
       [](const PreparedUpdate& u) { u.edit("staging/update_plan.json", [](Json& p) { p["package_path"] = 5; }); },
       failure_after({kManifestPassed}, "verify_staging", "Missing package_path in update plan")},
      {"package missing",
       [](const PreparedUpdate& u) {
         // Inside staging but never written, so the failure is the missing file and not its
         // location.
         u.edit("staging/update_plan.json", [](Json& p) { p["package_path"] = "staging/gone.zip"; });
       },
       failure_after({kManifestPassed}, "verify_staging", "Staged package file not found: staging/gone.zip")},
      {"package in a sibling folder staging2",
       [](const PreparedUpdate& u) {
         // "staging2" begins with "staging", so a check that only compared the start of the text
         // would let it pass. The package exists with the right bytes, which leaves its location
         // as the only thing wrong.
         u.f.write("staging2/pkg.zip", kPackage);
         u.edit("staging/update_plan.json", [](Json& p) { p["package_path"] = "staging2/pkg.zip"; });
       },
       failure_after({kManifestPassed}, "verify_staging",
                     "Staged package path escapes staging directory: staging2/pkg.zip")},
      {"manifest without hash",
       [](const PreparedUpdate& u) { u.edit("staging/manifest.json", [](Json& m) { m["package_sha256"] = ""; }); },
       failure_after({kManifestPassed}, "verify_staging", "Missing package_sha256 in staged manifest")},
      {"plan without hash",
       [](const PreparedUpdate& u) { u.edit("staging/update_plan.json", [](Json& p) { p.erase("package_sha256"); }); },
       failure_after({kManifestPassed}, "verify_staging", "Missing package_sha256 in update plan")},
      {"plan and manifest disagree",
       [](const PreparedUpdate& u) {
         // Only the plan changes, so manifest and file still agree and the failure must come from
         // comparing the two documents.
         u.edit("staging/update_plan.json", [](Json& p) { p["package_sha256"] = kOtherSha; });
       },
       failure_after({kManifestPassed}, "verify_staging",
                     "Package SHA256 mismatch between manifest (" + std::string(kSha) + ") and update plan (" +
                         std::string(kOtherSha) + ")")},
      {"both name another hash",
       [](const PreparedUpdate& u) {
         // Changed in both documents alike, so their comparison passes and only the hash
         // calculated from the file shows the difference.
         u.edit("staging/update_plan.json", [](Json& p) { p["package_sha256"] = kOtherSha; });
         u.edit("staging/manifest.json", [](Json& m) { m["package_sha256"] = kOtherSha; });
       },
       failure_after({kManifestPassed}, "verify_staging",
                     "Recalculated file SHA256 (" + std::string(kSha) + ") does not match manifest (" +
                         std::string(kOtherSha) + ")")},
      {"fractional manifest size",
       [](const PreparedUpdate& u) { u.edit("staging/manifest.json", [](Json& m) { m["package_size"] = 15.0; }); },
       failure_after({kManifestPassed}, "verify_staging", "Missing package_size in staged manifest")},
      {"negative manifest size",
       [](const PreparedUpdate& u) { u.edit("staging/manifest.json", [](Json& m) { m["package_size"] = -1; }); },
       failure_after({kManifestPassed}, "verify_staging", "Missing package_size in staged manifest")},
      {"manifest size differs",
       [](const PreparedUpdate& u) { u.edit("staging/manifest.json", [](Json& m) { m["package_size"] = 16; }); },
       failure_after({kManifestPassed}, "verify_staging", "Package size mismatch: actual size (15) vs manifest (16)")},
      {"plan size differs",
       [](const PreparedUpdate& u) { u.edit("staging/update_plan.json", [](Json& p) { p["package_size"] = 14; }); },
       failure_after({kManifestPassed}, "verify_staging", "Package size mismatch: actual size (15) vs update plan (14)")},
      {"plan without backup id",
       [](const PreparedUpdate& u) { u.edit("staging/update_plan.json", [](Json& p) { p["backup_id"] = ""; }); },
       failure_after({kManifestPassed, kStagingPassed}, "verify_backup", "Missing backup_id in update plan")},
      {"rollback plan missing", [](const PreparedUpdate& u) { u.remove("supervisor/rollback_plan.json"); },
       failure_after({kManifestPassed, kStagingPassed}, "verify_rollback_plan", "Rollback plan file not found")},
      {"rollback plan not JSON", [](const PreparedUpdate& u) { u.f.write("supervisor/rollback_plan.json", "{\"staged"); },
       failure_after({kManifestPassed, kStagingPassed}, "verify_rollback_plan",
                     "Failed to parse rollback plan JSON: " + parse_error)},
      {"rollback plan not UTF-8", [](const PreparedUpdate& u) { u.f.write("supervisor/rollback_plan.json", "{\"\xFF\"}"); },
       failure_after({kManifestPassed, kStagingPassed}, "verify_rollback_plan",
                     "Failed to read rollback plan: stream did not contain valid UTF-8")},
      {"rollback plan for another backup",
       [](const PreparedUpdate& u) { u.edit("supervisor/rollback_plan.json", [](Json& r) { r["backup_id"] = "b2"; }); },
       failure_after({kManifestPassed, kStagingPassed}, "verify_backup",
                     "Backup ID mismatch: update plan 'b1' vs rollback plan 'b2'")},
      {"rollback plan not an object", [](const PreparedUpdate& u) { u.f.write("supervisor/rollback_plan.json", "7"); },
       failure_after({kManifestPassed, kStagingPassed}, "verify_backup",
                     "Backup ID mismatch: update plan 'b1' vs rollback plan ''")},
      {"rollback plan without backup path",
       [](const PreparedUpdate& u) { u.edit("supervisor/rollback_plan.json", [](Json& r) { r.erase("backup_path"); }); },
       failure_after({kManifestPassed, kStagingPassed}, "verify_backup", "Missing backup_path in rollback plan")},
      {"rollback plan backup path escapes",
       [](const PreparedUpdate& u) {
         // No such folder is set up here, yet the expected message is the traversal one and not a
         // missing file: the path is judged before anything is looked up.
         u.edit("supervisor/rollback_plan.json", [](Json& r) { r["backup_path"] = "../../outside"; });
       },
       failure_after({kManifestPassed, kStagingPassed}, "verify_backup",
                     "Path traversal detected in backup_path: ../../outside")},
      {"backup that failed",
       [](const PreparedUpdate& u) { u.edit("backups/b1/backup_manifest.json", [](Json& b) { b["status"] = "failed"; }); },
       failure_after({kManifestPassed, kStagingPassed}, "verify_backup", "Backup status is not success: failed")},
      {"backup manifest without status",
       [](const PreparedUpdate& u) { u.edit("backups/b1/backup_manifest.json", [](Json& b) { b.erase("status"); }); },
       failure_after({kManifestPassed, kStagingPassed}, "verify_backup", "Backup status is not success: ")},
      {"rollback plan already executed",
       [](const PreparedUpdate& u) { u.edit("supervisor/rollback_plan.json", [](Json& r) { r["status"] = "executed"; }); },
       failure_after({kManifestPassed, kStagingPassed, kBackupPassed}, "verify_rollback_plan",
                     "Rollback plan status is not planned: executed")},
      {"hashes differing only in letter case",
       [](const PreparedUpdate& u) { u.edit("staging/manifest.json", [](Json& m) { m["package_sha256"] = kShaUpper; }); },
       plan_form_success()},
      {"plan without size", [](const PreparedUpdate& u) { u.edit("staging/update_plan.json", [](Json& p) { p.erase("package_size"); }); },
       plan_form_success()},
      {"plan size as text is ignored",
       [](const PreparedUpdate& u) { u.edit("staging/update_plan.json", [](Json& p) { p["package_size"] = "99"; }); },
       plan_form_success()},
  });
}

// Stands apart from the table because the message contains the folder of this very update, known
// only once `update` exists.
TEST(ApplyUpdate, PlanFormNamesTheMissingBackupManifestByItsFullPath) {
  const PreparedUpdate update;
  // Only the path changes. The backup_id stays "b1", so the comparison of ids passes and the check
  // reaches the file that is not there.
  update.edit("supervisor/rollback_plan.json", [](Json& r) { r["backup_path"] = "backups/b9"; });
  EXPECT_EQ(update.run(kPlanPayload).dump(),
            failure_after({kManifestPassed, kStagingPassed}, "verify_backup",
                          "Backup manifest file not found: " +
                              join_path(update.f.ud_path("backups/b9"), "backup_manifest.json"))
                .dump());
}

// Covers a package that is found in the right place but cannot be read as a file.
TEST(ApplyUpdate, PackageThatCannotBeHashed) {
  const PreparedUpdate update;
  // A folder under the package's name passes the checks for existence and location, so the failure
  // comes from the hashing.
  std::filesystem::create_directories(RequestFixture::native(update.f.ud_path("staging/folder.zip")));
  update.edit("staging/update_plan.json", [](Json& p) { p["package_path"] = "staging/folder.zip"; });
  // The same function on the same path yields the system's error text, which the expected message
  // then repeats without fixing its wording.
  const auto error = compute_file_sha256(update.f.ud_path("staging/folder.zip"));
  // Must stop the test here, since error() below may only be read when there is no value.
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(update.run(kPlanPayload).dump(),
            failure_after({kManifestPassed}, "verify_staging", "Failed to compute file SHA256: " + error.error().message)
                .dump());
}

// Worded differently from kManifestPassed, so the two forms cannot share this step; kStagingPassed
// serves both.
const Json kManifestFormPassed = step("validate_manifest", true, "Manifest basic fields validation passed");

// Has no verify_backup or verify_rollback_plan step, although the prepared update contains those
// documents.
Json manifest_form_success() {
  return succeeded({contract_passed(), lock_passed(), bot_status("idle"), kManifestFormPassed, kStagingPassed,
                    step("apply_update_planned", true, "Update plan generated"),
                    step("apply_update_skipped_dry_run", true, "Skipped actual code substitution in dry-run mode"),
                    planned_release()});
}

// Here the staging status takes the place of the plan, so the cases edit staging_status.json for
// hash and path. Unlike in the plan form, a hash in capitals is a mismatch. In the byte-order mark
// row the error text comes from a shorter document with the same first three bytes, which works
// only while the parser's message does not depend on what follows them. A size given as the text
// "15" counts as missing.
TEST(ApplyUpdate, ManifestFormChecksInOrder) {
  run_cases(kManifestPayload, {
      {"prepared update", [](const PreparedUpdate&) {}, manifest_form_success()},
      {"manifest missing", [](const PreparedUpdate& u) { u.remove("staging/manifest.json"); },
       failure_after({}, "validate_manifest", "Manifest file not found: staging/manifest.json")},
      {"manifest lacks a basic field",
       [](const PreparedUpdate& u) { u.edit("staging/manifest.json", [](Json& m) { m.erase("package_url"); }); },
       failure_after({}, "validate_manifest", "Missing basic fields in manifest")},
      {"manifest with byte-order mark",
       [](const PreparedUpdate& u) { u.f.write("staging/manifest.json", "\xEF\xBB\xBF" + manifest().dump()); },
       failure_after({}, "validate_manifest",
                     "Failed to parse manifest JSON: " + parse_json_text("\xEF\xBB\xBF{}").error())},
      {"staging status missing", [](const PreparedUpdate& u) { u.remove("staging/staging_status.json"); },
       failure_after({kManifestFormPassed}, "verify_staging", "Staging status file not found")},
      {"staging not ready",
       [](const PreparedUpdate& u) { u.edit("staging/staging_status.json", [](Json& s) { s["status"] = "downloading"; }); },
       failure_after({kManifestFormPassed}, "verify_staging", "Staging is not ready: status=downloading")},
      {"staging status not an object", [](const PreparedUpdate& u) { u.f.write("staging/staging_status.json", "[]"); },
       failure_after({kManifestFormPassed}, "verify_staging", "Staging is not ready: status=")},
      {"hash letter case must match exactly",
       [](const PreparedUpdate& u) { u.edit("staging/manifest.json", [](Json& m) { m["package_sha256"] = kShaUpper; }); },
       failure_after({kManifestFormPassed}, "verify_staging",
                     "Staged package SHA256 mismatch: staged=" + std::string(kSha) + " vs manifest=" +
                         std::string(kShaUpper))},
      {"staging status without hash",
       [](const PreparedUpdate& u) { u.edit("staging/staging_status.json", [](Json& s) { s.erase("package_sha256"); }); },
       failure_after({kManifestFormPassed}, "verify_staging",
                     "Staged package SHA256 mismatch: staged= vs manifest=" + std::string(kSha))},
      {"package missing",
       [](const PreparedUpdate& u) {
         // Points to a file that was never written, while the hash still agrees with the manifest,
         // so the hash comparison cannot fail first.
         u.edit("staging/staging_status.json", [](Json& s) { s["package_path"] = "staging/gone.zip"; });
       },
       failure_after({kManifestFormPassed}, "verify_staging", "Staged package file does not exist: staging/gone.zip")},
      {"package outside staging",
       [](const PreparedUpdate& u) {
         // A real package with the right bytes, but directly under the user-data root, so nothing
         // but its location can be refused.
         u.f.write("pkg.zip", kPackage);
         u.edit("staging/staging_status.json", [](Json& s) { s["package_path"] = "pkg.zip"; });
       },
       failure_after({kManifestFormPassed}, "verify_staging", "Staged package path escapes staging directory: pkg.zip")},
      {"both name another hash",
       [](const PreparedUpdate& u) {
         // As in the plan form, both documents must change together, or the comparison between
         // them would fail before the file's own hash matters.
         u.edit("staging/staging_status.json", [](Json& s) { s["package_sha256"] = kOtherSha; });
         u.edit("staging/manifest.json", [](Json& m) { m["package_sha256"] = kOtherSha; });
       },
       failure_after({kManifestFormPassed}, "verify_staging",
                     "Recalculated file SHA256 (" + std::string(kSha) + ") does not match manifest (" +
                         std::string(kOtherSha) + ")")},
      {"size missing",
       [](const PreparedUpdate& u) { u.edit("staging/manifest.json", [](Json& m) { m["package_size"] = "15"; }); },
       failure_after({kManifestFormPassed}, "verify_staging", "Missing package_size in staged manifest")},
      {"size differs",
       [](const PreparedUpdate& u) { u.edit("staging/manifest.json", [](Json& m) { m["package_size"] = 1024; }); },
       failure_after({kManifestFormPassed}, "verify_staging",
                     "Package size mismatch: actual size (15) vs manifest (1024)")},
  });
}

// Fixes which payload key wins. An empty update_plan_path is passed over in favour of
// manifest_path, but an empty manifest_path still hides staged_manifest_path, and an empty
// update_file hides update_path. In the last two cases the request fails although a usable value
// stands beside the empty one. The update_file form only echoes the path and does not look for the
// file.
TEST(ApplyUpdate, FormSelection) {
  const struct {
    const char* name;
    Json payload;
    Json expected;
  } cases[] = {
      {"empty plan path with a manifest path",
       Json{{"update_plan_path", ""}, {"manifest_path", "staging/manifest.json"}}, manifest_form_success()},
      {"staged_manifest_path alone", Json{{"staged_manifest_path", "staging/manifest.json"}}, manifest_form_success()},
      {"empty manifest_path shadows staged_manifest_path",
       Json{{"manifest_path", ""}, {"staged_manifest_path", "staging/manifest.json"}},
       failure_after({}, "validate_target_version", "Missing update_file or update_path or update_plan_path in payload")},
      {"update_file alone, not looked up", Json{{"update_file", "staging/not-there.zip"}},
       succeeded({contract_passed(), lock_passed(), bot_status("idle"),
                  step("validate_target_version", true,
                       "apply_update dry-run validation passed for staging/not-there.zip"),
                  planned_release()})},
      {"update_path when update_file is absent", Json{{"update_path", "pkg.zip"}},
       succeeded({contract_passed(), lock_passed(), bot_status("idle"),
                  step("validate_target_version", true, "apply_update dry-run validation passed for pkg.zip"),
                  planned_release()})},
      {"empty update_file shadows update_path", Json{{"update_file", ""}, {"update_path", "pkg.zip"}},
       failure_after({}, "validate_target_version", "Missing update_file or update_path or update_plan_path in payload")},
      {"empty payload", Json::object(),
       failure_after({}, "validate_target_version", "Missing update_file or update_path or update_plan_path in payload")},
  };
  // A new update for each row, which lives until its comparison is done.
  for (const auto& c : cases) EXPECT_EQ(PreparedUpdate().run(c.payload).dump(), c.expected.dump()) << c.name;

  const PreparedUpdate update;
  // Built without the payload argument, which PreparedUpdate::run would always supply. The
  // expected failure is the same as for an empty object.
  Json request = update.f.request("apply_update");
  EXPECT_EQ(update.f.run(request).dump(),
            failure_after({}, "validate_target_version", "Missing update_file or update_path or update_plan_path in payload")
                .dump())
      << "no payload";
}

TEST(ApplyUpdate, RelativeManifestBelongsToTheExpectedRoot) {
  // The traversal check looked at <expected root>/<value>; that is the file read.
  const PreparedUpdate update;
  // From <user data>/runtime/versions the two steps up lead back to the user-data root, so this
  // names the prepared staging/manifest.json. Taken from the user-data root itself it would point
  // outside.
  Json request = update.f.request("apply_update", Json{{"manifest_path", "../../staging/manifest.json"}});
  // Set on the finished request, because run() offers no way to change anything but the payload.
  request["expected_runtime_root"] = update.f.ud_path("runtime/versions");
  // The full success also shows that the package path in the staging status is not taken from the
  // moved root: no staging folder is set up under runtime/versions.
  EXPECT_EQ(update.f.run(request).dump(), manifest_form_success().dump());
}

}  // namespace
}  // namespace korvel
