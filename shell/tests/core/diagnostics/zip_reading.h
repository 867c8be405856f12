/*
 * Works from the end of the archive: read_zip finds the end record, walks the central directory it
 * points to, and follows each entry to its local header and packed bytes. le decodes the numbers
 * and inflate_raw unpacks deflated content. Most faults are recorded as test failures while
 * reading goes on, but reading a number past the end throws std::out_of_range.
 */
#pragma once
// Reads back a zip archive in the tests: every entry's name and bytes,
// inflated with zlib, its CRC-32 checked.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace korvel::testing {

// Reads a little-endian number of up to 4 bytes, last byte first: 34 12 gives 0x12, then 0x1234.
// The cast to unsigned char stops a byte such as 0xff from being sign-extended over the higher
// bits.
inline std::uint32_t le(std::string_view data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data.at(at + i));
  return value;
}

inline std::string inflate_raw(std::string_view packed, std::size_t size) {
  std::string out(size, '\0');
  z_stream stream{};
  // Negative window bits mean raw deflate without the zlib header, which is how zip stores it.
  EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH expects the whole stream in one call, so a size that is too small fails here. One
  // that is too large leaves trailing zeros, which the CRC check catches.
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

// name -> content; fails the test on a malformed archive.
inline std::map<std::string, std::string> read_zip(std::string_view data) {
  std::map<std::string, std::string> entries;
  // Searched from the back, since packed data may happen to contain the same four bytes.
  const std::size_t end = data.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string_view::npos) {
    ADD_FAILURE() << "no end of central directory";
    return entries;
  }
  const std::uint32_t count = le(data, end + 10, 2);
  std::size_t offset = le(data, end + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(data, offset, 4), 0x02014b50u);
    const std::uint32_t flags = le(data, offset + 8, 2);
    const std::uint32_t method = le(data, offset + 10, 2);
    const std::uint32_t crc = le(data, offset + 16, 4);
    const std::uint32_t packed = le(data, offset + 20, 4);
    const std::uint32_t size = le(data, offset + 24, 4);
    const std::uint32_t name_length = le(data, offset + 28, 2);
    const std::uint32_t local = le(data, offset + 42, 4);
    const std::string name(data.substr(offset + 46, name_length));
    // Bit 11 marks the name as UTF-8.
    EXPECT_EQ(flags & 0x0800u, 0x0800u) << name;
    EXPECT_EQ(le(data, local, 4), 0x04034b50u) << name;
    // The local header has its own name and extra lengths, which may differ from the directory's,
    // so the data start is computed from these.
    const std::size_t start = local + 30 + le(data, local + 26, 2) + le(data, local + 28, 2);
    const std::string_view raw = data.substr(start, packed);
    std::string content = method == 8 ? inflate_raw(raw, size) : std::string(raw);
    EXPECT_EQ(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                               static_cast<uInt>(content.size()))),
              crc)
        << name;
    entries[name] = std::move(content);
    // 46 fixed bytes, then name, extra field and comment: a 3-byte name with neither of the others
    // moves 49 bytes on.
    offset += 46 + name_length + le(data, offset + 30, 2) + le(data, offset + 32, 2);
  }
  return entries;
}

}  // namespace korvel::testing
