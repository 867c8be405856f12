/*
 * Checks find_env_setting on text in memory, without touching a file. A table fixes how lines,
 * names, spaces and quotes are treated, and a second test cuts a valid text at each length to show
 * that a partial file gives a shortened value or none.
 */
#include "korvel/state/env_settings.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(EnvSetting, FindsTheFirstSettingOfTheName) {
  struct Case {
    const char* name;
    std::string text;
    // nullopt means the name was not set, while an empty string means it was set to nothing; the
    // two must not be merged.
    std::optional<std::string> value;
  };
  // The quote cases fix an order: outer spaces go first, then double quotes, then single ones. So
  // "'k'" ends as k, but '"k"' keeps its double quotes, because they only become outermost after
  // their turn has passed.
  const Case cases[] = {
      {"plain", "ADMIN_MASTER_KEY=s3cret\n", "s3cret"},
      {"no final line feed", "A=1\nADMIN_MASTER_KEY=s3cret", "s3cret"},
      {"comment skipped, spaces and double quotes removed, inner spaces kept",
       "# ADMIN_MASTER_KEY=old\n  ADMIN_MASTER_KEY  =  \"  two words \"  \n", "  two words "},
      {"comment after leading spaces", "   #ADMIN_MASTER_KEY=old\nADMIN_MASTER_KEY=new\n", "new"},
      {"single quotes inside double quotes lose both", "ADMIN_MASTER_KEY=\"'k'\"\n", "k"},
      {"double quotes inside single quotes lose only the single", "ADMIN_MASTER_KEY='\"k\"'\n", "\"k\""},
      {"runs of quotes go, unbalanced too", "ADMIN_MASTER_KEY=\"\"k\"\n", "k"},
      {"quotes inside the value stay", "ADMIN_MASTER_KEY=a\"b'c\n", "a\"b'c"},
      {"name without =", "ADMIN_MASTER_KEY\n", std::nullopt},
      {"name without = before a real line", "ADMIN_MASTER_KEY\nADMIN_MASTER_KEY=x\n", "x"},
      {"empty value counts", "ADMIN_MASTER_KEY=\nADMIN_MASTER_KEY=later\n", ""},
      {"only quotes is empty", "ADMIN_MASTER_KEY=\"\"\n", ""},
      {"first line wins", "ADMIN_MASTER_KEY=first\nADMIN_MASTER_KEY=second\n", "first"},
      {"value split at the first =", "ADMIN_MASTER_KEY=a=b==\n", "a=b=="},
      {"CRLF line ends", "X=1\r\nADMIN_MASTER_KEY=k\r\nY=2\r\n", "k"},
      {"tabs around the line and the =", "\tADMIN_MASTER_KEY\t=\tk\t\n", "k"},
      {"name must match exactly", "admin_master_key=a\nADMIN_MASTER_KEY_OLD=b\nXADMIN_MASTER_KEY=c\n", std::nullopt},
      {"export prefix is part of the name", "export ADMIN_MASTER_KEY=k\n", std::nullopt},
      {"a carriage return alone does not end a line", "X=1\rADMIN_MASTER_KEY=k\n", std::nullopt},
      {"non-ASCII value", "ADMIN_MASTER_KEY=密钥\n", "密钥"},
      {"empty file", "", std::nullopt},
      {"byte-order mark belongs to the first name", "\xEF\xBB\xBF" "ADMIN_MASTER_KEY=k\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_env_setting(c.text, "ADMIN_MASTER_KEY"), c.value) << c.name;
}

TEST(EnvSetting, EveryTruncationOfAValidFileGivesAValueOrNothing) {
  const std::string text = "# settings\nADMIN_LOGIN_EMAIL=admin@tarnbo.local\r\nADMIN_MASTER_KEY = \"k-1\"\n";
  for (std::size_t length = 0; length <= text.size(); ++length) {
    const auto value = find_env_setting(std::string_view(text).substr(0, length), "ADMIN_MASTER_KEY");
    // The name, a space and the equals sign take 18 characters and start at offset 49, so any cut
    // below 67 lacks the equals sign and must give nothing.
    if (length < text.find("ADMIN_MASTER_KEY =") + 18) {
      EXPECT_FALSE(value) << length;
    } else {
      ASSERT_TRUE(value) << length;
      // From 67 on the value grows with the cut: empty up to 69, where the opening quote is the
      // last character, then k, k- and k-1.
      EXPECT_TRUE(std::string("k-1").starts_with(*value)) << length << " " << *value;
    }
  }
}

}  // namespace
}  // namespace korvel
