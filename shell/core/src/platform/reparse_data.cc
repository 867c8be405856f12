/*
 * Extracts the target of a symbolic link or junction from raw reparse data and returns it as
 * WTF-8. Numbers are assembled byte by byte, so neither alignment nor the machine's byte order
 * matters. The length stated in the header is checked against the buffer first and then bounds the
 * later reads. An absolute target is rewritten from its NT form, while a relative one is kept as
 * it is.
 */
#include "korvel/platform/reparse_data.h"

#include <cstdio>
#include <string_view>

#include "korvel/text/utf16_text.h"

namespace korvel {
namespace {

// Layout (little-endian): tag u32, data length u16, reserved u16, then for
// both kinds substitute-name offset and length, print-name offset and
// length (u16 each, in bytes from the start of the name buffer); symbolic
// links add a u32 of flags before the name buffer.
constexpr std::size_t kHeaderSize = 8;
// Four u16 fields and the u32 of flags make 12 bytes, so names start at 20; a junction has no
// flags and starts at 16.
constexpr std::size_t kSymlinkNamesAt = kHeaderSize + 12;
constexpr std::size_t kMountPointNamesAt = kHeaderSize + 8;
constexpr std::uint32_t kSymlinkFlagRelative = 1;

// The result is 32 bits wide so that read_u32 can shift the upper half by 16 without losing bits.
std::uint32_t read_u16(std::span<const std::byte> data, std::size_t at) {
  return std::to_integer<std::uint32_t>(data[at]) | (std::to_integer<std::uint32_t>(data[at + 1]) << 8);
}

std::uint32_t read_u32(std::span<const std::byte> data, std::size_t at) {
  return read_u16(data, at) | (read_u16(data, at + 2) << 16);
}

std::string hex_tag(std::uint32_t tag) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(tag));
  return text;
}

// The NT-namespace form of an absolute target in the Win32 form.
std::u16string win32_form(std::u16string name) {
  static constexpr std::u16string_view kNtPrefix = u"\\??\\";
  if (!name.starts_with(kNtPrefix)) return name;
  const std::u16string_view rest = std::u16string_view(name).substr(kNtPrefix.size());
  const bool drive = rest.size() >= 2 && rest[1] == u':' &&
                     ((rest[0] >= u'A' && rest[0] <= u'Z') || (rest[0] >= u'a' && rest[0] <= u'z')) &&
                     (rest.size() == 2 || rest[2] == u'\\');
  if (drive) return std::u16string(rest);
  if (rest.size() >= 4 && (rest[0] == u'U' || rest[0] == u'u') && (rest[1] == u'N' || rest[1] == u'n') &&
      (rest[2] == u'C' || rest[2] == u'c') && rest[3] == u'\\') {
    return u"\\\\" + std::u16string(rest.substr(4));
  }
  // Other targets, such as volume names, have no shorter form and get the verbatim prefix "\\?\".
  return u"\\\\?\\" + std::u16string(rest);
}

}  // namespace

Result<std::string> link_target_from_reparse_data(std::span<const std::byte> data) {
  if (data.size() < kHeaderSize) return fail("reparse data is cut short");
  const std::uint32_t tag = read_u32(data, 0);
  // The length field counts only the bytes after the 8-byte header.
  const std::size_t end = kHeaderSize + read_u16(data, 4);
  if (end > data.size()) return fail("reparse data is cut short");
  std::size_t names_at = 0;
  bool relative = false;
  if (tag == kReparseTagSymlink) {
    names_at = kSymlinkNamesAt;
    if (names_at > end) return fail("reparse data of a symbolic link is cut short");
    relative = (read_u32(data, kHeaderSize + 8) & kSymlinkFlagRelative) != 0;
  } else if (tag == kReparseTagMountPoint) {
    names_at = kMountPointNamesAt;
    if (names_at > end) return fail("reparse data of a junction is cut short");
  } else {
    return fail("reparse tag " + hex_tag(tag) + " is neither a symbolic link nor a junction");
  }
  const std::size_t offset = read_u16(data, kHeaderSize);
  const std::size_t length = read_u16(data, kHeaderSize + 2);
  // UTF-16 units take two bytes, so odd values are refused. For a symbolic link with offset 4 and
  // length 10, `end` must be at least 20 + 4 + 10 = 34.
  if (offset % 2 != 0 || length % 2 != 0 || names_at + offset + length > end) {
    return fail("reparse data names a target outside its buffer");
  }
  if (length == 0) return fail("reparse data holds an empty target");
  std::u16string name(length / 2, u'\0');
  for (std::size_t i = 0; i < name.size(); ++i) {
    name[i] = static_cast<char16_t>(read_u16(data, names_at + offset + 2 * i));
  }
  return wtf8_from_utf16(relative ? name : win32_form(std::move(name)));
}

}  // namespace korvel
