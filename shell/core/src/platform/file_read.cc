/*
 * Reads a whole file into a string of raw bytes, up to 16 KiB at a time, until a read returns zero
 * bytes. A failed read returns the error and drops what was gathered, so a caller never gets part
 * of a file as success.
 */
#include "korvel/platform/file_read.h"

#include <array>
#include <cstddef>

#include "korvel/platform/platform_fs.h"
#include "korvel/text/utf8_text.h"

namespace korvel {

Result<std::string> read_file_bytes(std::string_view path) {
  Result<FileHandle> file = open_for_read(path);
  if (!file) return std::unexpected(file.error());
  std::string bytes;
  std::array<std::byte, 16384> buffer;
  for (;;) {
    Result<std::size_t> got = read_some(*file, buffer);
    if (!got) return fail_os(got.error().os_code, "cannot read " + quoted_for_message(path));
    if (*got == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

}  // namespace korvel
