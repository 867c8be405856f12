#pragma once
// Reading a whole file that another process writes.

#include <string>
#include <string_view>

#include "korvel/result.h"

namespace korvel {

// Every byte of the file at `path`.
Result<std::string> read_file_bytes(std::string_view path);

}  // namespace korvel
