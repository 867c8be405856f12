/*
 * Checks how link targets are read from raw reparse data, using buffers built in memory, so no
 * real link and no rights to make one are needed. The small put helpers append little-endian
 * numbers, and reparse_data joins them into a complete buffer of header, name table and names. The
 * tests pass such buffers to link_target_from_reparse_data: well-formed ones must give the
 * expected path, while shortened, altered or foreign ones must give an error. For the altered and
 * foreign ones a part of the message is compared as well, so that each is refused for the intended
 * reason.
 */
#include "korvel/platform/reparse_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {
namespace {

constexpr std::uint32_t kSymlinkRelative = 1;

void put_u16(std::vector<std::byte>& out, std::uint32_t value) {
  out.push_back(static_cast<std::byte>(value & 0xFF));
  out.push_back(static_cast<std::byte>((value >> 8) & 0xFF));
}

// The low half goes first, so the tag 0xA000001D is stored as the bytes 1D 00 00 A0.
void put_u32(std::vector<std::byte>& out, std::uint32_t value) {
  put_u16(out, value & 0xFFFF);
  put_u16(out, value >> 16);
}

// Reparse data as FSCTL_GET_REPARSE_POINT returns it: the print name first
// in the buffer, then the substitute name, as the system's own tools lay
// them out (offsets make the order irrelevant to a correct reader).
std::vector<std::byte> reparse_data(std::uint32_t tag, std::u16string substitute, std::u16string print,
                                    std::uint32_t flags = 0) {
  std::vector<std::byte> names;
  // The names are written without terminators, so a reader can rely only on the offsets and
  // lengths.
  for (char16_t unit : print) put_u16(names, unit);
  for (char16_t unit : substitute) put_u16(names, unit);
  std::vector<std::byte> body;
  put_u16(body, static_cast<std::uint32_t>(print.size() * 2));         // substitute offset
  put_u16(body, static_cast<std::uint32_t>(substitute.size() * 2));    // substitute length
  put_u16(body, 0);                                                    // print offset
  put_u16(body, static_cast<std::uint32_t>(print.size() * 2));         // print length
  // Only symbolic links have this four-byte field, so their names start at byte 20 and those of a
  // junction at byte 16. A reader using one start for both would misread one of them.
  if (tag == kReparseTagSymlink) put_u32(body, flags);
  body.insert(body.end(), names.begin(), names.end());
  std::vector<std::byte> data;
  put_u32(data, tag);
  // The stored length covers the body alone, without the 8-byte header.
  put_u16(data, static_cast<std::uint32_t>(body.size()));
  put_u16(data, 0);
  data.insert(data.end(), body.begin(), body.end());
  return data;
}

// The answer lies in bit 0x20000000 of the tag: a leading hex digit of A has it, 8 and 9 do not.
// Tags without it mark files that stand for themselves and must not be treated as links.
TEST(ReparseData, NameSurrogateTags) {
  EXPECT_TRUE(reparse_tag_is_name_surrogate(kReparseTagSymlink));
  EXPECT_TRUE(reparse_tag_is_name_surrogate(kReparseTagMountPoint));
  EXPECT_TRUE(reparse_tag_is_name_surrogate(0xA000001Du));   // WSL symbolic link
  EXPECT_FALSE(reparse_tag_is_name_surrogate(0x80000013u));  // deduplicated file
  EXPECT_FALSE(reparse_tag_is_name_surrogate(0x9000001Au));  // cloud placeholder
  EXPECT_FALSE(reparse_tag_is_name_surrogate(0x8000001Bu));  // app execution alias
}

TEST(ReparseData, TargetsOfLinksAndJunctionsInWin32Form) {
  struct Case {
    std::string name;
    std::vector<std::byte> data;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"relative symbolic link",
       reparse_data(kReparseTagSymlink, u"..\\..\\..\\Windows", u"..\\..\\..\\Windows", kSymlinkRelative),
       "..\\..\\..\\Windows"},
      {"absolute symbolic link", reparse_data(kReparseTagSymlink, u"\\??\\C:\\Users\\me\\data", u"C:\\Users\\me\\data"),
       "C:\\Users\\me\\data"},
      {"symbolic link to a share",
       reparse_data(kReparseTagSymlink, u"\\??\\UNC\\server\\share\\x", u"\\\\server\\share\\x"),
       "\\\\server\\share\\x"},
      {"junction", reparse_data(kReparseTagMountPoint, u"\\??\\D:\\KorvelTendly\\backups", u"D:\\KorvelTendly\\backups"),
       "D:\\KorvelTendly\\backups"},
      {"junction without a print name", reparse_data(kReparseTagMountPoint, u"\\??\\c:\\x", u""), "c:\\x"},
      {"junction to a drive root", reparse_data(kReparseTagMountPoint, u"\\??\\E:\\", u"E:\\"), "E:\\"},
      {"volume mount point",
       reparse_data(kReparseTagMountPoint, u"\\??\\Volume{0b3c4e5a-1111-2222-3333-444455556666}\\", u""),
       "\\\\?\\Volume{0b3c4e5a-1111-2222-3333-444455556666}\\"},
      {"the substitute name is what counts",
       reparse_data(kReparseTagSymlink, u"\\??\\C:\\Windows", u"C:\\Users\\me\\harmless"), "C:\\Windows"},
      {"non-ASCII and an unpaired surrogate",
       reparse_data(kReparseTagSymlink, u"\u6570\u636e\\a\xD800", u"", kSymlinkRelative),
       "\xE6\x95\xB0\xE6\x8D\xAE\\a\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> target = link_target_from_reparse_data(c.data);
    ASSERT_TRUE(target) << target.error().message;
    EXPECT_EQ(*target, c.target);
  }
}

TEST(ReparseData, EveryTruncationIsACleanError) {
  const std::vector<std::byte> link =
      reparse_data(kReparseTagSymlink, u"\\??\\C:\\Users\\me\\data", u"C:\\Users\\me\\data");
  // The substitute name is last in the buffer, so even a cut of one byte damages the target. The
  // sizes run from 0, an empty buffer, to one byte less than the whole.
  for (std::size_t size = 0; size < link.size(); ++size) {
    SCOPED_TRACE(size);
    // The copy is exactly as long as the cut, so a read beyond it leaves the vector's contents and
    // does not quietly find the original bytes.
    std::vector<std::byte> cut(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(link_target_from_reparse_data(cut));
  }
  EXPECT_TRUE(link_target_from_reparse_data(link));
}

TEST(ReparseData, MalformedDataAndOtherTagsAreRefused) {
  struct Case {
    std::string name;
    std::vector<std::byte> data;
    std::string message;
  };
  std::vector<std::byte> outside = reparse_data(kReparseTagMountPoint, u"\\??\\C:\\x", u"C:\\x");
  // Byte 8 is the low byte of the substitute offset. It changes from 8 to 64, while the names take
  // up only 24 bytes.
  outside[8] = std::byte{0x40};  // substitute name offset beyond the buffer
  std::vector<std::byte> odd = reparse_data(kReparseTagMountPoint, u"\\??\\C:\\x", u"C:\\x");
  // Three bytes from offset 8 still fit in the 24 bytes of names, so only the odd length can cause
  // the refusal.
  odd[10] = std::byte{0x03};  // substitute name length of an odd number of bytes
  // The WSL tag counts as a name surrogate in the first test and is still refused here: being a
  // link is not enough, as only the symbolic link and mount point layouts are read.
  const std::vector<Case> cases = {
      {"target outside the buffer", outside, "outside its buffer"},
      {"odd length", odd, "outside its buffer"},
      {"empty target", reparse_data(kReparseTagSymlink, u"", u"x"), "empty target"},
      {"WSL link", reparse_data(0xA000001Du, u"x", u"x"), "reparse tag 0xa000001d is neither"},
      {"cloud file", reparse_data(0x9000001Au, u"x", u"x"), "reparse tag 0x9000001a is neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> target = link_target_from_reparse_data(c.data);
    ASSERT_FALSE(target);
    EXPECT_NE(target.error().message.find(c.message), std::string::npos) << target.error().message;
  }
}

}  // namespace
}  // namespace korvel
