// The platform-neutral part of the file-system layer, over the standard
// library: path text goes to std::filesystem in its u8 form, which keeps
// non-ASCII names intact on Windows.
#include "korvel/platform/platform_fs.h"

#include <filesystem>
#include <system_error>

#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

std::filesystem::path fs_path(std::string_view path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

bool is_regular_file(std::string_view path) {
  std::error_code error;
  return std::filesystem::is_regular_file(fs_path(path), error);
}

Result<std::uint64_t> file_size(std::string_view path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(fs_path(path), error);
  if (error) return fail_os(error.value(), "cannot read the metadata of " + quoted_for_message(path));
  return static_cast<std::uint64_t>(size);
}

void remove_file_quietly(std::string_view path) {
  std::error_code ignored;
  std::filesystem::remove(fs_path(path), ignored);
}

}  // namespace korvel
