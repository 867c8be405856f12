// A link in the logs folder is listed, never followed: it could point at the
// marketplace tokens or anything else of the user's.
#include <gtest/gtest.h>

#include <filesystem>

#include "diagnostics/zip_reading.h"
#include "korvel/diagnostics/bundle.h"
#include "test_support.h"

namespace korvel {
namespace {

TEST(DiagnosticsBundlePosix, ALinkInTheLogsIsListedNotFollowed) {
  testing::ScratchDir root;
  testing::write_file(root / "secrets/marketplace_tokens.json", R"({"tokens":{"a":"mkt-linked-token-1"}})");
  std::filesystem::create_directories(testing::fs_path(root / "logs"));
  std::filesystem::create_symlink(testing::fs_path(root / "secrets/marketplace_tokens.json"),
                                  testing::fs_path(root / "logs/tokens.log"));
  auto rules = built_in_redaction_rules();
  ASSERT_TRUE(rules);
  auto bundle = build_diagnostics_bundle(user_data_layout(root.path()), DiagnosticsFacts{}, *rules);
  ASSERT_TRUE(bundle) << bundle.error().message;
  bool listed = false;
  for (const Json& entry : bundle->manifest["entries"]) {
    if (entry["name"] == "logs/tokens.log") listed = entry["status"] == "link";
  }
  EXPECT_TRUE(listed) << bundle->manifest.dump();
  for (const auto& [name, content] : testing::read_zip(bundle->zip)) {
    EXPECT_EQ(content.find("mkt-linked-token-1"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace korvel
