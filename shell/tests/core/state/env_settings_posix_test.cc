/*
 * Checks on POSIX where the settings file lies and that its text comes back unchanged, with errors
 * for a missing file and for bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include "korvel/state/env_settings.h"
#include "test_support.h"

namespace korvel {
namespace {

TEST(EnvSettingsFile, LiesInTheUserDataRoot) {
  EXPECT_EQ(env_settings_path("/home/u/.local/share/KorvelTendly"), "/home/u/.local/share/KorvelTendly/.env");
}

TEST(EnvSettingsFile, ReadsUtf8TextAndRejectsAnythingElse) {
  testing::ScratchDir root;
  const std::string path = env_settings_path(root.path());

  // This must run before the first write_file, while the path does not exist yet.
  const Result<std::string> missing = read_env_settings_text(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, ENOENT);

  testing::write_file(path, "ADMIN_MASTER_KEY=密钥\n");
  EXPECT_EQ(read_env_settings_text(path), "ADMIN_MASTER_KEY=密钥\n");

  testing::write_file(path, "ADMIN_MASTER_KEY=k\nNOTE=caf\xe9\n");  // Latin-1, as an old editor saves it
  // In UTF-8 the byte E9 opens a three-byte character, and the line feed after it cannot continue
  // one.
  const Result<std::string> latin1 = read_env_settings_text(path);
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message, "'" + path + "' is not UTF-8 text");
}

}  // namespace
}  // namespace korvel
