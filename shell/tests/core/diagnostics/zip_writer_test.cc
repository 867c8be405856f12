/*
 * Checks the zip writer by reading its archives back with read_zip, which unpacks with zlib and
 * compares each CRC. The writer is given a fixed time, so the date in the header can be predicted.
 * Refused names, an archive without entries and the CRC function are tested separately.
 */
#include "korvel/diagnostics/zip_writer.h"

#include <gtest/gtest.h>

#include "diagnostics/zip_reading.h"

namespace korvel {
namespace {

TEST(ZipWriter, EntriesReadBackWithTheirNamesAndBytes) {
  ZipWriter zip(1767225600.0);  // 2026-01-01 00:00:00 UTC
  const std::string repeated(100000, 'a');
  // The length is given because the first byte is zero and would otherwise end the string.
  const std::string binary("\x00\x01\xff\xfe", 4);
  ASSERT_TRUE(zip.add("logs/supervisor.log", repeated));
  ASSERT_TRUE(zip.add("日志/说明.txt", "中文内容\n"));
  ASSERT_TRUE(zip.add("empty.json", ""));
  ASSERT_TRUE(zip.add("binary", binary));
  const std::string archive = zip.finish();
  EXPECT_EQ(archive.size(), zip.size());
  EXPECT_LT(archive.size(), 2000u) << "repeated text is deflated";

  const auto entries = testing::read_zip(archive);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.at("logs/supervisor.log"), repeated);
  EXPECT_EQ(entries.at("日志/说明.txt"), "中文内容\n");
  EXPECT_EQ(entries.at("empty.json"), "");
  EXPECT_EQ(entries.at("binary"), binary);
  // DOS date of the first local header: 2026-01-01.
  EXPECT_EQ(testing::le(archive, 12, 2), static_cast<std::uint32_t>(((2026 - 1980) << 9) | (1 << 5) | 1));
}

// A refused name must leave nothing behind: after two refusals and one success the archive holds
// exactly one entry.
TEST(ZipWriter, RefusesNamesThatAreNotPortable) {
  ZipWriter zip(0);
  EXPECT_FALSE(zip.add("", "x"));
  EXPECT_FALSE(zip.add("a\\b", "x"));
  EXPECT_TRUE(zip.add("a/b", "x"));
  EXPECT_EQ(testing::read_zip(zip.finish()).size(), 1u);
}

// Even without entries the end record has to be written, or read_zip would record a failure.
TEST(ZipWriter, AnEmptyArchiveIsValid) {
  EXPECT_TRUE(testing::read_zip(ZipWriter(0).finish()).empty());
}

// The standard check value for CRC-32, independent of the zlib code that read_zip uses.
TEST(ZipWriter, Crc32OfAKnownText) {
  EXPECT_EQ(zip_crc32("123456789"), 0xCBF43926u);
}

}  // namespace
}  // namespace korvel
