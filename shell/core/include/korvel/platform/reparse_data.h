#pragma once
// Windows links as the file system stores them: reparse points. A reparse
// point whose tag is a name surrogate stands for another named entry
// (symbolic links, directory junctions) and is never entered by the shell's
// link checks. This reads the target out of the data that
// FSCTL_GET_REPARSE_POINT returns; pure code, tested on every platform.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "korvel/result.h"

namespace korvel {

inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003u;  // junction
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000Cu;

// Bit 29 of the tag: the reparse point names another entry.
constexpr bool reparse_tag_is_name_surrogate(std::uint32_t tag) {
  return (tag & 0x20000000u) != 0;
}

// The target of a symbolic link or junction as path text (WTF-8), from its
// substitute name (the name the system itself follows). A relative symbolic
// link's target is returned as stored. Absolute targets are stored in the
// NT namespace and come back in the Win32 form the shell's path rules
// compare: "\??\C:\x" as "C:\x", "\??\UNC\srv\share\x" as "\\srv\share\x",
// any other "\??\name" (volume GUIDs and the like) as "\\?\name".
// Fails on data that is cut short or malformed, and on other tags.
Result<std::string> link_target_from_reparse_data(std::span<const std::byte> data);

}  // namespace korvel
