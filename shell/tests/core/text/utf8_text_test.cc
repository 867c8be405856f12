/*
 * Runs tables of byte strings through the UTF-8 validity check, the lossy repair and the white
 * space trimming, and compares each result with a fixed expectation.
 */
#include "korvel/text/utf8_text.h"
#include "korvel/platform/host_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8Text, ValidatesAndReplacesIllFormedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // One replacement stands for the longest piece that could still begin a valid sequence: E6 88 is
  // a good start cut short and gives one, while C0 and AF can neither start nor continue anything
  // and give two. Literals are split, as in "\xFF" "b", because the hex escape would otherwise
  // swallow the b.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"用户数据", true, "用户数据"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + kFFFD + "b"},
      {"\xC0\xAF", false, kFFFD + kFFFD},                  // overlong '/'
      {"\xED\xA0\x80", false, kFFFD + kFFFD + kFFFD},      // UTF-16 surrogate (WTF-8)
      {"\xF4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xE6\x88", false, kFFFD},                          // truncated: one maximal subpart
      {"\xE6\x88" "x", false, kFFFD + "x"},
      {"\xF0\x9F\x98", false, kFFFD},
      {"\x80\x80", false, kFFFD + kFFFD},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    // Repaired text has to be valid whatever went in, including the rows that were ill-formed.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Utf8Text, TrimsUnicodeWhiteSpaceFromBothEnds) {
  struct Case {
    std::string text, trimmed;
  };
  const std::vector<Case> cases = {
      {"  C:\\Runtime  ", "C:\\Runtime"},
      {"\t\r\n/opt/x\n", "/opt/x"},
      {"\xE3\x80\x80/data\xC2\xA0", "/data"},  // ideographic space, no-break space
      {"   ", ""},
      {"", ""},
      {" a b ", "a b"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace korvel
