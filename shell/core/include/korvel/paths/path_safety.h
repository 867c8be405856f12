#pragma once
// Guards for paths that arrive in requests and plans, and the file digest
// used to check staged packages.

#include <string>
#include <string_view>

#include "korvel/paths/path_rules.h"
#include "korvel/result.h"

namespace korvel {

// True when `path_text` is empty, or when the text (taken relative to
// `base_root` unless absolute, then normalised) lies inside `base_root` or
// inside `other_root`. Both roots are expected normalised. Never touches the
// file system.
bool check_path_traversal(std::string_view path_text, std::string_view base_root,
                          std::string_view other_root, PathStyle style = kNativePathStyle);

// Walks the tree below `dir` without ever entering a link. Returns false as
// soon as a link's target (relative targets taken from the link's folder,
// then normalised) lies outside `root`; true when every link stays inside or
// `dir` is not a folder at all. A folder that cannot be listed, or a link
// that cannot be read, ends the walk with that error.
Result<bool> check_symlinks_in_dir(std::string_view dir, std::string_view root);

// SHA-256 of the file's content as 64 lower-case hexadecimal digits, read in
// 64 KiB pieces with constant memory.
Result<std::string> compute_file_sha256(std::string_view path);

}  // namespace korvel
