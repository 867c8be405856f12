// The shell's diagnostics bundle from a user-data root with a secret in every
// place it could leak from, with missing, huge, binary and linked files.
#include "korvel/diagnostics/bundle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "diagnostics/zip_reading.h"
#include "korvel/json/json_documents.h"
#include "test_support.h"

namespace korvel {
namespace {

// Slash, plus and equals are rewritten by percent-encoding, so a search for the literal text alone
// could miss this key.
constexpr std::string_view kApiKey = "sk-live-ABCdef123/xyz+9=";
// Non-ASCII characters and a space, written in quotes in the .env file below.
constexpr std::string_view kAdminKey = "管理员Key 9f8e7d";
constexpr std::string_view kToken = "mkt-token-5566ffee";
// Reaches the bundle code through the facts' environment and is written to no settings file,
// though a log line repeats it.
constexpr std::string_view kEnvKey = "sk-from-the-environment";

// ASSERT cannot be used in a function that returns a value, so a load failure is recorded with
// EXPECT and default rules are returned instead of reading a failed result.
RedactionRules rules() {
  auto loaded = built_in_redaction_rules();
  EXPECT_TRUE(loaded);
  return loaded ? *loaded : RedactionRules{};
}

// The API_KEY here differs from the one in the .env file, so both values have to be removed from
// the logs.
DiagnosticsFacts facts() {
  DiagnosticsFacts out;
  out.shell_version = "0.1.36";
  out.executable = "";
  out.os = "TestOS 1.0";
  out.web_view_kind = "WebKitGTK";
  out.web_view_version = "2.44.0";
  out.now = 1767225600.0;
  out.environment = {{"API_KEY", std::string(kEnvKey)}};
  return out;
}

// Uses the file clock, the one last_write_time is measured in; a system_clock time would have the
// wrong type.
void set_age(const std::string& path, int seconds_ago) {
  std::filesystem::last_write_time(testing::fs_path(path),
                                    std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// Flattens the manifest to name and status. If a name were listed twice, the later entry would
// win.
std::map<std::string, std::string> statuses(const Json& manifest) {
  std::map<std::string, std::string> out;
  for (const Json& entry : manifest["entries"]) out[entry["name"].get<std::string>()] = entry["status"].get<std::string>();
  return out;
}

// Each test gets a new fixture and so a new folder. root must stay declared before layout, because
// layout's initialiser reads root.path() and members are initialised in declaration order.
class DiagnosticsBundleTest : public ::testing::Test {
 protected:
  testing::ScratchDir root;
  DesktopLayout layout = user_data_layout(root.path());

  void write(std::string_view relative, std::string_view content) { testing::write_file(root / relative, content); }
};

// Secrets are planted in settings, logs, a binary file and a state file, and then each unpacked
// entry is searched for them. The statuses are checked as well, so that a bundle which simply left
// everything out would not pass.
TEST_F(DiagnosticsBundleTest, HoldsTheStateAndNoSecret) {
  write(".env", "API_KEY=" + std::string(kApiKey) + "\nADMIN_MASTER_KEY=\"" + std::string(kAdminKey) +
                    "\"\nMODEL_NAME=qwen-plus\n");
  write("secrets/marketplace_tokens.json", R"({"tokens": {"abcd": ")" + std::string(kToken) + R"("}})");
  write("logs/supervisor.log", "[1.000] started\nkey " + std::string(kApiKey) + " and " + std::string(kToken) +
                                   "\nAuthorization: Bearer abc.def.ghi\nenv " + std::string(kEnvKey) + "\n");
  // Far larger than the part that is kept. The secret sits in the last line, so it lands in the
  // tail that survives the cut.
  write("logs/bot_1.log", std::string(700000, 'x') + "\nlast line " + std::string(kAdminKey) + "\n");
  // The explicit length 2 keeps the zero byte; without it the string would end before its first
  // character.
  write("logs/core.bin", std::string("\0\x01", 2) + std::string(kApiKey));
  write("supervisor/supervisor_heartbeat.json", R"({"pid":1,"status":"running"})");
  write("supervisor/bot_activity.json", R"({"active_sessions":0,"ts":1,"cookie":"unb=1; t=2"})");
  // One byte over the limit for state files, the smallest size that must be refused.
  write("staging/update_helper_result.json", std::string(rules().bundle.max_state_file_bytes + 1, 'x'));
  for (int i = 0; i < 12; ++i) {
    const std::string name = "supervisor/action_results/req-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".json";
    write(name, R"({"request_id":)" + std::to_string(i) + "}");
    // The age is set after the write, which would reset it. req-00 becomes 1000 s old and req-11
    // 989 s, so a higher number means a newer file.
    set_age(root / name, 1000 - i);
  }

  auto bundle = build_diagnostics_bundle(layout, facts(), rules());
  ASSERT_TRUE(bundle) << bundle.error().message;
  const auto entries = testing::read_zip(bundle->zip);
  const auto status = statuses(bundle->manifest);

  EXPECT_EQ(status.at("settings.json"), "included");
  EXPECT_EQ(status.at("supervisor/supervisor_heartbeat.json"), "included");
  EXPECT_EQ(status.at("supervisor/operation_lock.json"), "missing");
  EXPECT_EQ(status.at("staging/update_helper_result.json"), "too_large");
  EXPECT_EQ(status.at("logs/supervisor.log"), "included");
  EXPECT_EQ(status.at("logs/bot_1.log"), "cut");
  EXPECT_EQ(status.at("logs/core.bin"), "binary");
  // Twelve results were written and the ten newest are kept. The two oldest have no manifest entry
  // at all and appear only in the count of 2 below.
  EXPECT_FALSE(status.contains("supervisor/action_results/req-00.json"));
  EXPECT_FALSE(status.contains("supervisor/action_results/req-01.json"));
  EXPECT_TRUE(entries.contains("supervisor/action_results/req-11.json"));
  EXPECT_EQ(bundle->manifest["older_action_results_not_included"], 2);
  EXPECT_EQ(bundle->manifest["producer"], "shell");
  // The token file is read so that its values can be searched for, yet the loop below insists that
  // it is not itself an entry.
  EXPECT_EQ(bundle->manifest["redaction"]["marketplace_token_file"], "read");

  for (const auto& [name, content] : entries) {
    EXPECT_FALSE(name.starts_with("secrets/") || name.starts_with("data/") || name == ".env") << name;
    // The bearer value stands in no settings or token file, so it has to be recognised by the
    // Authorization text around it.
    for (std::string_view secret : {kApiKey, kAdminKey, kToken, kEnvKey, std::string_view("abc.def.ghi")}) {
      for (const std::string& form : value_forms(secret)) {
        EXPECT_EQ(content.find(form), std::string::npos) << name << " holds " << form;
      }
    }
  }
  auto settings = parse_json_text(entries.at("settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["settings"]["API_KEY"], "<secret set>");
  // Never written by this test, yet still listed, so the reader can tell an unset secret from a
  // set one.
  EXPECT_EQ((*settings)["settings"]["PANEL_SESSION_SECRET"], "<secret not set>");
  EXPECT_EQ((*settings)["settings"]["MODEL_NAME"], "qwen-plus");
  // This cookie is no known secret value; the field's name alone causes the redaction.
  EXPECT_NE(entries.at("supervisor/bot_activity.json").find(R"("cookie":"<redacted>")"), std::string::npos);
  EXPECT_TRUE(entries.at("logs/bot_1.log").ends_with("last line <redacted>\n"));
  auto platform = parse_json_text(entries.at("platform.json"));
  ASSERT_TRUE(platform);
  EXPECT_EQ((*platform)["web_view"]["version"], "2.44.0");
  EXPECT_LE(bundle->zip.size(), rules().bundle.max_bundle_bytes);
}

// A root without files still gives a readable archive. Only entries that name a source are
// expected to be missing.
TEST_F(DiagnosticsBundleTest, AnEmptyRootGivesABundleOfMissingEntries) {
  auto bundle = build_diagnostics_bundle(layout, facts(), rules());
  ASSERT_TRUE(bundle) << bundle.error().message;
  for (const Json& entry : bundle->manifest["entries"]) {
    if (!entry["source"].is_null()) EXPECT_EQ(entry["status"], "missing") << entry.dump();
  }
  EXPECT_TRUE(testing::read_zip(bundle->zip).contains("manifest.json"));
}

TEST_F(DiagnosticsBundleTest, StaysUnderItsLimitWithManyBigLogs) {
  std::string lines;
  // The changing numbers keep deflate from collapsing the text as it would identical lines. One
  // log comes to about 138,000 bytes, just under the tail limit of 150,000 set below.
  for (int i = 0; i < 4000; ++i) lines += std::to_string(i * 7919u % 100003u) + " some log text of a line " + std::to_string(i) + "\n";
  for (int i = 0; i < 6; ++i) write("logs/big-" + std::to_string(i) + ".log", lines);
  // A changed copy of the built-in rules. Six logs hold about 830,000 bytes against a limit of
  // 500,000.
  RedactionRules small = rules();
  small.bundle.max_bundle_bytes = 500000;
  small.bundle.reserve_bytes = 100000;
  small.bundle.log_tail_bytes = 150000;
  auto bundle = build_diagnostics_bundle(layout, facts(), small);
  ASSERT_TRUE(bundle) << bundle.error().message;
  int over = 0;
  for (const Json& entry : bundle->manifest["entries"]) over += entry["status"] == "over_bundle_limit";
  // Three logs come to about 415,000 bytes and a fourth would bring them to about 553,000, so by
  // plain size at least three must be left out.
  EXPECT_GE(over, 3);
  EXPECT_LE(bundle->zip.size(), 500000u);
}

// The folders out and sub do not exist beforehand and have to be created. The file must equal the
// returned zip byte for byte, and no partial file may remain beside it.
TEST_F(DiagnosticsBundleTest, WritesTheFileAndReportsAFolderThatCannotBeMade) {
  const std::string target = root / "out/sub/bundle.zip";
  auto written = write_diagnostics_bundle(target, layout, facts(), rules());
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(testing::read_file(target), written->zip);
  EXPECT_FALSE(std::filesystem::exists(testing::fs_path(target + ".partial")));

  // A plain file stands where the target's folder would have to be, so the call must return an
  // error.
  write("a-file", "x");
  EXPECT_FALSE(write_diagnostics_bundle(root / "a-file/bundle.zip", layout, facts(), rules()));
}

}  // namespace
}  // namespace korvel
