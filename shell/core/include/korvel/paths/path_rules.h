#pragma once
// Lexical path handling under either rule set. Nothing here touches the file
// system: these functions only look at the text.
//
// Path text is a byte string: on POSIX the bytes the kernel uses, on Windows
// the UTF-16 path converted to UTF-8 (WTF-8 for unpaired surrogates). Only
// ASCII bytes (separators, ':', '?', '.', drive letters) carry meaning, so
// any other bytes pass through untouched.
//
// Windows rules: an optional prefix (drive "C:", share "\\server\share",
// verbatim "\\?\...", device "\\.\name"), an optional root separator, then
// names. '\' and '/' both separate names, except after a verbatim prefix,
// where only '\' does.
// POSIX rules: no prefix, '/' is the only separator, a leading '/' is the root.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class PathStyle { Windows, Posix };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

enum class PathPrefixKind {
  None,
  Drive,          // C:
  Unc,            // \\server\share
  Verbatim,       // \\?\anything
  VerbatimDrive,  // \\?\C:
  VerbatimUnc,    // \\?\UNC\server\share
  Device,         // \\.\name
};

struct PathPrefix {
  PathPrefixKind kind = PathPrefixKind::None;
  std::string text;    // exactly as written, separators included
  std::string first;   // drive letter, server, verbatim name or device name
  std::string second;  // share (Unc, VerbatimUnc); empty otherwise

  // Same prefix: kinds match, a drive letter in either case, every other
  // part exactly. A verbatim prefix never equals its plain form.
  bool same_as(const PathPrefix& other) const;
};

struct ParsedPath {
  PathPrefix prefix;
  // A separator follows the prefix (or opens a path without prefix).
  bool has_root_separator = false;
  // Names in order; "." is left out, ".." is kept as a name.
  std::vector<std::string> names;

  // Share, verbatim and device prefixes imply a root even when no separator
  // follows them; a drive does not.
  bool has_root() const;
};

ParsedPath parse_path(std::string_view path, PathStyle style = kNativePathStyle);

// The preferred separator of a rule set: '\' or '/'.
char path_separator(PathStyle style = kNativePathStyle);

bool is_path_separator(char c, PathStyle style = kNativePathStyle);

// Windows: a prefix together with a root (C:\x yes; C:x and \x no; shares,
// verbatim and device paths yes). POSIX: starts with '/'.
bool is_absolute_path(std::string_view path, PathStyle style = kNativePathStyle);

// Purely lexical cleaning: the prefix as written, the root as one separator,
// "." dropped, ".." removing the name before it (and dropped where there is
// none), names joined by the preferred separator; letter case unchanged.
std::string normalize_lexically(std::string_view path, PathStyle style = kNativePathStyle);

// `tail` appended to `base`. A tail that is absolute, or on Windows has any
// prefix, replaces the base; a Windows tail with a root but no prefix (\x)
// keeps only the prefix of the base; otherwise the tail follows the base
// after one separator.
std::string join_path(std::string_view base, std::string_view tail,
                      PathStyle style = kNativePathStyle);

// The path without its last name, or nothing when it has no name left
// (a root, a bare prefix, an empty path). "." components are skipped first.
std::optional<std::string> parent_path(std::string_view path, PathStyle style = kNativePathStyle);

// The last name, or nothing when the path ends in a root or prefix, or in "..".
std::optional<std::string> file_name(std::string_view path, PathStyle style = kNativePathStyle);

// Component-wise equality: separators of either kind and repeated separators
// make no difference, "." is ignored, prefixes compare with PathPrefix::same_as,
// names exactly (letter case included). ".." is compared as a name.
bool paths_equal(std::string_view a, std::string_view b, PathStyle style = kNativePathStyle);

// True when `path` lies inside `root` or equals it: after lexical
// normalisation of both, the components of `root` are the first components
// of `path`, compared whole as in paths_equal (so C:\data2 is not inside C:\data).
bool path_is_within(std::string_view path, std::string_view root,
                    PathStyle style = kNativePathStyle);

}  // namespace korvel
