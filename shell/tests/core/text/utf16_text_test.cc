#include "korvel/text/utf16_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf16Text, ConvertsBothWaysAndReplacesUnpairedSurrogatesInText) {
  struct Case {
    std::u16string units;
    std::string wtf8;  // lossless form
    std::string text;  // UTF-8 text
  };
  const std::vector<Case> cases = {
      {u"", "", ""},
      {u"C:\\Users\\me", "C:\\Users\\me", "C:\\Users\\me"},
      {u"\u5f20\u4e09\\\u00e9", "\xE5\xBC\xA0\xE4\xB8\x89\\\xC3\xA9", "\xE5\xBC\xA0\xE4\xB8\x89\\\xC3\xA9"},
      {u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {u"a\xD800" "b", "a\xED\xA0\x80" "b", "a" + kFFFD + "b"},   // lone high surrogate
      {u"\xDC00", "\xED\xB0\x80", kFFFD},                        // lone low surrogate
      {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80", kFFFD + kFFFD},  // a pair in the wrong order
      {u"x\xD83D", "x\xED\xA0\xBD", "x" + kFFFD},                  // pair cut short at the end
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.wtf8));
    EXPECT_EQ(wtf8_from_utf16(c.units), c.wtf8);
    EXPECT_EQ(utf8_from_utf16_lossy(c.units), c.text);
    EXPECT_TRUE(is_valid_utf8(utf8_from_utf16_lossy(c.units)));
    EXPECT_EQ(utf16_from_wtf8(c.wtf8), c.units);
    EXPECT_EQ(wtf8_lossy(c.wtf8), c.text);
  }
}

TEST(Utf16Text, BytesThatAreNotWtf8NeverReachTheSystem) {
  const std::vector<std::string> refused = {
      "\xFF",              // never a UTF-8 byte
      "a\x80",             // stray continuation byte
      "\xC0\xAF",          // overlong '/': must not become a separator
      "\xE0\x80\xAF",      // overlong '/' in three bytes
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE5\xBC",          // cut short
      "\xED\xA0",          // encoded surrogate cut short
  };
  for (const std::string& bytes : refused) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_EQ(utf16_from_wtf8(bytes), std::nullopt);
  }
}

TEST(Utf16Text, LossyWtf8ReplacesEachEncodedSurrogateOnceAndOtherFaultsAsUtf8Does) {
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xED\xA0\x80", kFFFD},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF, the last code point before the surrogates
      {"\xFF\xED\xB0\x80\xFF", kFFFD + kFFFD + kFFFD},
      {"\xE6\x88\xED\xA0\x80x", kFFFD + kFFFD + "x"},
      {"\xED\xA0\x80\xED\xB0\x80", kFFFD + kFFFD},
      {"\xED\xA0", kFFFD + kFFFD},  // cut short: not a surrogate, replaced as UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(wtf8_lossy(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace korvel
