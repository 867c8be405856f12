#pragma once
// Path texts of the request channel. Requests, plans and manifests carry
// paths as UTF-8 text; the pipeline cleans, joins and compares them lexically
// under one rule set (Windows or POSIX), and turns them into platform paths
// only to look at the file system.
#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/path_rules.h"

namespace korvel::request_paths {

std::string normalize(std::string_view text, PathStyle style);
std::string join(std::string_view base, std::string_view tail, PathStyle style);
bool is_absolute(std::string_view text, PathStyle style);
bool equal(std::string_view a, std::string_view b, PathStyle style);
// `path` lies inside `root` or is `root` (whole components compared).
bool inside(std::string_view path, std::string_view root, PathStyle style);
// Normalise `text` when absolute, else join it to `base` and normalise.
std::string resolve(std::string_view text, std::string_view base, PathStyle style);
// The traversal test: `text` taken relative to `base` stays in `base` or `other`.
bool stays_within_roots(std::string_view text, std::string_view base, std::string_view other,
                        PathStyle style);

// Platform path for UTF-8 text, and UTF-8 text (U+FFFD for what has no UTF-8
// form) for a platform path.
std::filesystem::path to_native(std::string_view text);
std::string to_text(const std::filesystem::path& path);

// Something exists at `path` (links followed); an object that cannot be
// inspected counts as missing.
bool object_exists(const std::filesystem::path& path);

}  // namespace korvel::request_paths
