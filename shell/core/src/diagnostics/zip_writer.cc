/*
 * Builds a zip archive in memory. Each add() appends an entry's local header and bytes to body_
 * and its matching record to directory_, so those two strings and entries_ have to advance
 * together; a rejected entry changes none of them. finish() joins body, directory and end record
 * into the final bytes, and size() gives that length without building them. The constructor fixes
 * one timestamp that all entries share.
 */
#include "korvel/diagnostics/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <limits>
#include <vector>

namespace korvel {

namespace {

constexpr std::uint16_t kVersion = 20;       // 2.0: deflate
constexpr std::uint16_t kUtf8Names = 0x0800;  // general purpose bit 11
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
// The largest value a 32-bit size or offset field can hold; add() keeps the whole archive within
// it.
constexpr std::uint64_t kMaxArchive = std::numeric_limits<std::uint32_t>::max();

// Writes the low byte first, as zip requires on any host: 0x0800 becomes the bytes 00 08.
void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

// Raw deflate (no zlib header), as zip wants it; nothing when it fails.
std::optional<std::string> deflated(std::string_view data) {
  z_stream stream{};
  // Negative window bits tell zlib to leave out its header and trailer; the zip headers carry the
  // CRC and sizes instead.
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // The buffer has deflateBound() bytes, so a single Z_FINISH call has room to complete; a status
  // other than Z_STREAM_END counts as failure.
  const int status = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace

std::uint32_t zip_crc32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t offset = 0;
  while (offset < data.size()) {
    // zlib takes a 32-bit length, so larger data is fed in pieces of at most 1 GiB, each
    // continuing the running CRC.
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(data.size() - offset, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + offset), chunk);
    offset += chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

ZipWriter::ZipWriter(double unix_time) {
  const std::time_t seconds = unix_time > 0 ? static_cast<std::time_t>(unix_time) : 0;
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  // DOS dates count years from 1980, so earlier years are raised to it. A zero or negative time
  // becomes 1 January 1980, stored as (0 << 9) | (1 << 5) | 1 = 33.
  const int year = std::max(parts.tm_year + 1900, 1980);
  // Seconds are kept in steps of two to fit five bits: 13:45:30 UTC gives (13 << 11) | (45 << 5) |
  // 15 = 28079.
  dos_time_ = static_cast<std::uint16_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
  dos_date_ = static_cast<std::uint16_t>(((year - 1980) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
}

Result<void> ZipWriter::add(std::string_view name, std::string_view data) {
  if (name.empty() || name.size() > 0xFFFF || name.find('\\') != std::string_view::npos) {
    return fail("zip entry name not allowed: " + std::string(name));
  }
  const std::uint32_t crc = zip_crc32(data);
  std::optional<std::string> packed = deflated(data);
  // Compression is used only when it shrinks the data. Empty input, or a failed deflate, is stored
  // as it is.
  const bool deflate = packed && packed->size() < data.size();
  const std::string_view stored = deflate ? std::string_view(*packed) : data;
  // Counts everything the finished archive would hold: a 30-byte local header, a 46-byte directory
  // record, the name twice, and the 22-byte end record. The original size is tested separately
  // because it also goes into a 32-bit field, however well the data compresses.
  if (body_.size() + 30 + name.size() + stored.size() + directory_.size() + 46 + name.size() + 22 > kMaxArchive ||
      data.size() > kMaxArchive) {
    return fail("zip archive would pass 4 GiB");
  }
  // Taken before the local header is appended, since the directory record must point at that
  // header's first byte.
  const auto offset = static_cast<std::uint32_t>(body_.size());
  const std::uint16_t method = deflate ? kDeflated : kStored;

  put32(body_, 0x04034b50);
  put16(body_, kVersion);
  put16(body_, kUtf8Names);
  put16(body_, method);
  put16(body_, dos_time_);
  put16(body_, dos_date_);
  put32(body_, crc);
  put32(body_, static_cast<std::uint32_t>(stored.size()));
  put32(body_, static_cast<std::uint32_t>(data.size()));
  put16(body_, static_cast<std::uint16_t>(name.size()));
  put16(body_, 0);
  body_.append(name);
  body_.append(stored);

  put32(directory_, 0x02014b50);
  put16(directory_, static_cast<std::uint16_t>((3 << 8) | kVersion));  // made on Unix: permissions below
  put16(directory_, kVersion);
  put16(directory_, kUtf8Names);
  put16(directory_, method);
  put16(directory_, dos_time_);
  put16(directory_, dos_date_);
  put32(directory_, crc);
  put32(directory_, static_cast<std::uint32_t>(stored.size()));
  put32(directory_, static_cast<std::uint32_t>(data.size()));
  put16(directory_, static_cast<std::uint16_t>(name.size()));
  put16(directory_, 0);  // extra
  put16(directory_, 0);  // comment
  put16(directory_, 0);  // disk
  put16(directory_, 0);  // internal attributes
  put32(directory_, 0100600u << 16);  // a regular file, the user's alone
  put32(directory_, offset);
  directory_.append(name);
  ++entries_;
  return {};
}

// Works on a copy, so entries can still be added afterwards and finish() called again. The body
// comes first, which keeps the recorded offsets valid from byte 0.
std::string ZipWriter::finish() const {
  std::string out = body_;
  out += directory_;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries_));
  put16(out, static_cast<std::uint16_t>(entries_));
  put32(out, static_cast<std::uint32_t>(directory_.size()));
  put32(out, static_cast<std::uint32_t>(body_.size()));
  put16(out, 0);
  return out;
}

std::uint64_t ZipWriter::size() const { return body_.size() + directory_.size() + 22; }

}  // namespace korvel
