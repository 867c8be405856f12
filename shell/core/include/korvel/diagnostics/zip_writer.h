#pragma once
// A .zip archive built in memory: each entry deflated with zlib (stored when
// that is not smaller), names in UTF-8 (general purpose flag 11), CRC-32 and
// sizes in the local header. No ZIP64: an archive stays below 4 GiB, which a
// diagnostics bundle (a few MiB at most) always does.
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/result.h"

namespace korvel {

class ZipWriter {
 public:
  // `unix_time`: the entries' modification time (seconds since 1970, UTC),
  // written as DOS date and time.
  explicit ZipWriter(double unix_time);

  // Appends one file entry. Fails on a name that is empty, longer than
  // 65535 bytes or holds a backslash, or when the archive would pass 4 GiB.
  Result<void> add(std::string_view name, std::string_view data);

  // The archive's bytes so far plus its central directory.
  std::string finish() const;

  // Size of finish()'s result.
  std::uint64_t size() const;

 private:
  std::string body_;
  std::string directory_;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = 0;
  std::uint32_t entries_ = 0;
};

// The CRC-32 of `data` (zlib's).
std::uint32_t zip_crc32(std::string_view data);

}  // namespace korvel
