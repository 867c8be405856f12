// "restore_backup", end to end through the pipeline.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvel/json/json_documents.h"
#include "requests/request_fixtures.h"

namespace korvel {
namespace {

using namespace korvel::testing;

// A lock for the restore and a successful backup b1 under backups/.
struct PreparedBackup {
  // The lock carries id r1, the id RequestFixture::request() puts into each request. Writing
  // app.db also creates backups/b1/data, the folder in which the link test places its link.
  PreparedBackup() {
    f.write_lock("restore_backup", "r1");
    f.write_json("backups/b1/backup_manifest.json", Json{{"status", "success"}, {"backup_id", "b1"}, {"total_files", 42}});
    f.write("backups/b1/data/app.db", "sqlite");
  }
  // An empty optional leaves the payload key out of the request altogether, which differs from
  // sending null.
  Json run(std::optional<Json> payload) const { return f.run(f.request("restore_backup", std::move(payload))); }
  RequestFixture f;
};

// The valid baseline. The failing cases change a single key of it through with() or without(), so
// a rejection can be traced to that key.
Json restore_payload() {
  return Json::parse(R"({"backup_id":"b1","backup_path":"backups/b1",
      "restore_targets":["data","supervisor/current.json"],"dry_run":true})");
}

// Assigning to an existing key keeps its position in the ordered document; a new key would be
// appended.
Json with(std::string_view key, Json value) {
  Json payload = restore_payload();
  payload[std::string(key)] = std::move(value);
  return payload;
}
Json without(std::string_view key) {
  Json payload = restore_payload();
  payload.erase(std::string(key));
  return payload;
}

// Built once before the tests run. It marks the boundary between the two phases: failures in the
// request itself come before this step, failures in the backup after it.
const Json kRequestPassed =
    step("validate_restore_request", true, "Restore request format and boundary validation passed");

// Builds the full outcome of a run that stops at failed_step: the three common steps, the passed
// ones, then the failure. failed() copies the detail of the last step into error, so the failing
// step has to be added last.
Json failure_after(std::vector<Json> passed, std::string_view failed_step, std::string_view message) {
  std::vector<Json> steps{contract_passed(), lock_passed(), bot_status("idle")};
  steps.insert(steps.end(), passed.begin(), passed.end());
  steps.push_back(step(failed_step, false, message));
  return failed(steps);
}

// total_files is text because the step prints whatever the manifest holds: 42, 0 when absent, or
// "42" with its quotes. targets is the list joined with a comma and a space, and appears in both
// the verification and the planning step.
Json restore_success(std::string_view total_files, std::string_view targets) {
  return succeeded({contract_passed(), lock_passed(), bot_status("idle"), kRequestPassed,
                    step("verify_backup", true,
                         "Backup manifest verified: status=success, total_files=" + std::string(total_files)),
                    step("verify_restore_targets", true, "Restore targets verified: " + std::string(targets)),
                    step("stop_panel_planned", true, "Planned to stop FastAPI panel process"),
                    step("restore_files_planned", true, "Planned to overwrite/restore: " + std::string(targets)),
                    step("start_panel_planned", true, "Planned to restart FastAPI panel process"),
                    step("restore_skipped_dry_run", true, "Skipped actual backup restoration in dry-run mode"),
                    planned_release()});
}

TEST(RestoreBackup, ChecksTheRequestThenTheBackupAndPlans) {
  const std::string missing = "Missing required parameters in restore_backup payload";
  // The message quotes the path as the request spelled it, not a normalised form: "backups/." is
  // reported with its dot.
  auto outside_backups = [](std::string_view path) {
    return "检测到非法的路径穿越操作: payload['backup_path']=" + std::string(path) + " 超出备份目录范围";
  };
  // prepare runs after the standard backup has been written, so it only needs to overwrite what
  // the case changes. expected is a function so that the document is built when the case runs; the
  // cases that capture missing or outside_backups by reference rely on both outliving the loop.
  const struct {
    const char* name;
    std::optional<Json> payload;
    std::function<void(const PreparedBackup&)> prepare;
    std::function<Json(const PreparedBackup&)> expected;
  } cases[] = {
      {"prepared restore", restore_payload(), nullptr,
       [](auto&) { return restore_success("42", "data, supervisor/current.json"); }},
      {"no payload", std::nullopt, nullptr, [&](auto&) { return failure_after({}, "validate_restore_request", missing); }},
      {"dry_run false", with("dry_run", false), nullptr,
       [&](auto&) { return failure_after({}, "validate_restore_request", missing); }},
      {"dry_run missing", without("dry_run"), nullptr,
       [&](auto&) { return failure_after({}, "validate_restore_request", missing); }},
      {"dry_run as text", with("dry_run", "true"), nullptr,
       [&](auto&) { return failure_after({}, "validate_restore_request", missing); }},
      {"backup_id not text", with("backup_id", 1), nullptr,
       [&](auto&) { return failure_after({}, "validate_restore_request", missing); }},
      {"backup_path empty", with("backup_path", ""), nullptr,
       [&](auto&) { return failure_after({}, "validate_restore_request", missing); }},
      {"restore_targets missing", without("restore_targets"), nullptr,
       [&](auto&) { return failure_after({}, "validate_restore_request", missing); }},
      {"restore_targets as text", with("restore_targets", "data"), nullptr,
       [](auto&) { return failure_after({}, "validate_restore_request", "restore_targets must be an array"); }},
      {"restore_targets null", with("restore_targets", nullptr), nullptr,
       [](auto&) { return failure_after({}, "validate_restore_request", "restore_targets must be an array"); }},
      {"empty target list", with("restore_targets", Json::array()), nullptr,
       [](auto&) { return restore_success("42", ""); }},
      {"backups folder itself", with("backup_path", "backups"), nullptr,
       [&](auto&) { return failure_after({}, "validate_restore_request", outside_backups("backups")); }},
      {"backups folder itself, with a trailing dot", with("backup_path", "backups/."), nullptr,
       [&](auto&) { return failure_after({}, "validate_restore_request", outside_backups("backups/.")); }},
      {"target logs", with("restore_targets", Json::array({"data", "logs"})), nullptr,
       [](auto&) { return failure_after({}, "validate_restore_request", "不允许恢复目标 (非白名单): logs"); }},
      {"target Data", with("restore_targets", Json::array({"Data"})), nullptr,
       [](auto&) { return failure_after({}, "validate_restore_request", "不允许恢复目标 (非白名单): Data"); }},
      {"target with a backslash", with("restore_targets", Json::array({"supervisor\\current.json"})), nullptr,
       [](auto&) {
         // The C++ literal stands for one backslash. Targets are matched by their exact text, so
         // this spelling is refused although the forward-slash form is on the list.
         return failure_after({}, "validate_restore_request", "不允许恢复目标 (非白名单): supervisor\\current.json");
       }},
      {"target that is a number", with("restore_targets", Json::array({"data", 5})), nullptr,
       [](auto&) { return failure_after({}, "validate_restore_request", "restore_targets elements must be strings"); }},
      {"every allowed target", with("restore_targets", Json::array({".env", "data", "config", "kb", "prompts",
                                                                     "supervisor/current.json"})),
       nullptr, [](auto&) { return restore_success("42", ".env, data, config, kb, prompts, supervisor/current.json"); }},
      {"backup folder without manifest", with("backup_path", "backups/2024-01-01"), nullptr,
       [](auto&) {
         // The message names b1, the backup_id from the payload, although the path points to
         // 2024-01-01. That folder is never created, so a missing folder is reported in the same
         // way as a missing manifest.
         return failure_after({kRequestPassed}, "verify_backup", "备份 b1: 清单文件 backup_manifest.json 不存在");
       }},
      {"manifest not JSON", restore_payload(),
       [](const PreparedBackup& b) { b.f.write("backups/b1/backup_manifest.json", "{\"status\""); },
       [](auto&) {
         // Takes the parser's wording from parse_json_text on the same truncated text, so the test
         // does not depend on how the JSON library phrases its errors.
         return failure_after({kRequestPassed}, "verify_backup",
                              "Failed to parse backup manifest JSON: " + parse_json_text("{\"status\"").error());
       }},
      {"manifest not an object", restore_payload(),
       [](const PreparedBackup& b) { b.f.write("backups/b1/backup_manifest.json", "[\"success\"]"); },
       [](auto&) { return failure_after({kRequestPassed}, "verify_backup", "备份 b1: 状态不是 success: "); }},
      {"status checked before the id", restore_payload(),
       [](const PreparedBackup& b) {
         // Both status and id are wrong here, and only the status may be reported, which pins the
         // order of the two checks.
         b.f.write_json("backups/b1/backup_manifest.json", Json{{"status", "failed"}, {"backup_id", "b2"}});
       },
       [](auto&) { return failure_after({kRequestPassed}, "verify_backup", "备份 b1: 状态不是 success: failed"); }},
      {"manifest of another backup", restore_payload(),
       [](const PreparedBackup& b) {
         // With a good status the check moves on to the id: the manifest says b2 while the request
         // asks for b1.
         b.f.write_json("backups/b1/backup_manifest.json", Json{{"status", "success"}, {"backup_id", "b2"}});
       },
       [](auto&) {
         return failure_after({kRequestPassed}, "verify_backup", "备份清单 backup_id (b2) 与请求 (b1) 不匹配");
       }},
      {"total_files absent", restore_payload(),
       [](const PreparedBackup& b) {
         // Leaves out total_files, which is optional: the restore still succeeds and the step
         // reports 0.
         b.f.write_json("backups/b1/backup_manifest.json", Json{{"status", "success"}, {"backup_id", "b1"}});
       },
       [](auto&) { return restore_success("0", "data, supervisor/current.json"); }},
      {"total_files as text keeps its quotes", restore_payload(),
       [](const PreparedBackup& b) {
         // Here total_files is a JSON string. The step prints the value as JSON, so the quotes
         // become part of the detail text.
         b.f.write_json("backups/b1/backup_manifest.json",
                   Json{{"status", "success"}, {"backup_id", "b1"}, {"total_files", "42"}});
       },
       [](auto&) { return restore_success("\"42\"", "data, supervisor/current.json"); }},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder tree, so a manifest overwritten by one case cannot affect the
    // next.
    const PreparedBackup backup;
    // A nullptr in the table becomes an empty std::function, which tests false; calling it would
    // throw.
    if (c.prepare) c.prepare(backup);
    // Comparing the serialised text makes key order count as well as values.
    EXPECT_EQ(backup.run(c.payload).dump(), c.expected(backup).dump()) << c.name;
  }

  // Absolute backup paths name folders of each fixture's own root: the
  // backups folder itself, a folder outside it, a backup inside it.
  {
    const PreparedBackup backup;
    const std::string folder = backup.f.ud_path("backups");
    EXPECT_EQ(backup.run(with("backup_path", folder)).dump(),
              failure_after({}, "validate_restore_request", outside_backups(folder)).dump());
  }
  {
    const PreparedBackup backup;
    // The staging folder is never created. The path is refused during request validation, before
    // the manifest is looked for.
    const std::string folder = backup.f.ud_path("staging");
    EXPECT_EQ(backup.run(with("backup_path", folder)).dump(),
              failure_after({}, "validate_restore_request", outside_backups(folder)).dump());
  }
  {
    const PreparedBackup backup;
    // An absolute spelling of the folder that the payload normally names relatively must lead to
    // the same successful plan.
    EXPECT_EQ(backup.run(with("backup_path", backup.f.ud_path("backups/b1"))).dump(),
              restore_success("42", "data, supervisor/current.json").dump());
  }
}

// Links inside the backup: a link is never followed, but its target must stay
// inside the user-data root.
TEST(RestoreBackup, LinksMustStayInsideTheUserDataRoot) {
  // From backups/b1/data three steps up reach the user-data root, so "../../../staging/x" means
  // staging/x beneath it. Five steps up end two levels above the root. Nothing creates staging/x,
  // so the first link is dangling and must still be accepted on its path alone.
  const struct {
    const char* name;
    const char* target;  // relative to the link's folder, backups/b1/data
    bool allowed;
  } cases[] = {
      {"sibling file inside the user-data root", "../../../staging/x", true},
      {"the user-data root itself", "../../..", true},
      {"above the user-data root", "../../../../..", false},
  };
  for (const auto& c : cases) {
    const PreparedBackup backup;
    std::error_code error;
    // The error_code overload reports failure without throwing, so a system that does not permit
    // symbolic links can be told apart from a failing test.
    std::filesystem::create_symlink(c.target, RequestFixture::native(backup.f.ud_path("backups/b1/data/link")), error);
    // GTEST_SKIP returns from the whole test, so the remaining cases are not tried either.
    if (error) GTEST_SKIP() << "symbolic links cannot be created here: " << error.message();
    // The refused link is found while the backup is verified, so the request step has already
    // passed and the failure belongs to verify_backup.
    const Json expected =
        c.allowed ? restore_success("42", "data, supervisor/current.json")
                  : failure_after({kRequestPassed}, "verify_backup", "备份目录包含指向 user_data_root 之外的非法 symlink");
    EXPECT_EQ(backup.run(restore_payload()).dump(), expected.dump()) << c.name;
  }
}

}  // namespace
}  // namespace korvel
