/*
 * Splits, joins, compares and normalises path texts by Windows or POSIX rules, as the PathStyle
 * argument asks, without touching the disk. parse_path is the base: it yields a prefix (Windows
 * style only), a flag for a separator right after it, and the names that follow.
 * normalize_lexically and parent_path change the names and let render build the text again, while
 * paths_equal and path_is_within compare the parsed forms. join_path keeps the text it is given
 * and does not normalise it.
 */
#include "korvel/paths/path_rules.h"

#include <algorithm>
#include <cstddef>

namespace korvel {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

// After these prefixes '/' is an ordinary character and only '\' separates names; parse_path
// passes that on as `backslash_only`.
bool is_verbatim(PathPrefixKind kind) {
  return kind == PathPrefixKind::Verbatim || kind == PathPrefixKind::VerbatimDrive ||
         kind == PathPrefixKind::VerbatimUnc;
}

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

// Position of the first separator at or after `from`, or the text's size.
std::size_t find_separator(std::string_view s, std::size_t from, bool backslash_only) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\' || (!backslash_only && s[i] == '/')) return i;
  }
  return s.size();
}

// Reads a Windows prefix at the start of `s`; its text is s[0, prefix.text.size()).
PathPrefix parse_windows_prefix(std::string_view s) {
  PathPrefix prefix;
  // This test must come before the one for two leading separators, which the same text would also
  // meet.
  if (s.starts_with("\\\\?\\")) {
    const std::string_view rest = s.substr(4);
    if (rest.size() >= 4 && equal_ignoring_ascii_case(rest.substr(0, 3), "UNC") && rest[3] == '\\') {
      // 8 is the length of "\\?\" plus "UNC\". In "\\?\UNC\srv\share\a" the server is characters 8
      // to 10 and the share 12 to 16, so the prefix text is the first 17 characters and "\a" is
      // left.
      const std::size_t server_start = 8;
      const std::size_t server_end = find_separator(s, server_start, true);
      prefix.kind = PathPrefixKind::VerbatimUnc;
      prefix.first = std::string(s.substr(server_start, server_end - server_start));
      std::size_t end = server_end;
      if (server_end < s.size()) {
        const std::size_t share_end = find_separator(s, server_end + 1, true);
        prefix.second = std::string(s.substr(server_end + 1, share_end - server_end - 1));
        end = share_end;
      }
      prefix.text = std::string(s.substr(0, end));
      return prefix;
    }
    // The drive must be followed by '\' or by the end. "\\?\C:x" therefore falls through to the
    // plain Verbatim case with "C:x" as its first part.
    if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
        (rest.size() == 2 || rest[2] == '\\')) {
      prefix.kind = PathPrefixKind::VerbatimDrive;
      prefix.first = std::string(1, rest[0]);
      prefix.text = std::string(s.substr(0, 6));
      return prefix;
    }
    const std::size_t end = find_separator(s, 4, true);
    prefix.kind = PathPrefixKind::Verbatim;
    prefix.first = std::string(s.substr(4, end - 4));
    prefix.text = std::string(s.substr(0, end));
    return prefix;
  }
  if (s.size() >= 2 && is_windows_separator(s[0]) && is_windows_separator(s[1])) {
    // Either slash is accepted here. "\\.\pipe\x" gives "pipe" as the first part and leaves "\x".
    if (s.size() >= 4 && s[2] == '.' && is_windows_separator(s[3])) {
      const std::size_t end = find_separator(s, 4, false);
      prefix.kind = PathPrefixKind::Device;
      prefix.first = std::string(s.substr(4, end - 4));
      prefix.text = std::string(s.substr(0, end));
      return prefix;
    }
    const std::size_t server_end = find_separator(s, 2, false);
    if (server_end == 2) return prefix;  // "\\\x": no server, read as a rooted path
    // Server and share together form the prefix: "//srv/share/a" has the 11 characters
    // "//srv/share" as its text and "a" as its first name. Without a share, `second` stays empty.
    prefix.kind = PathPrefixKind::Unc;
    prefix.first = std::string(s.substr(2, server_end - 2));
    std::size_t end = server_end;
    if (server_end < s.size()) {
      const std::size_t share_end = find_separator(s, server_end + 1, false);
      prefix.second = std::string(s.substr(server_end + 1, share_end - server_end - 1));
      end = share_end;
    }
    prefix.text = std::string(s.substr(0, end));
    return prefix;
  }
  // No separator is needed after the colon: "C:x" has the prefix "C:" and the name "x", and counts
  // as relative to the drive.
  if (s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':') {
    prefix.kind = PathPrefixKind::Drive;
    prefix.first = std::string(1, s[0]);
    prefix.text = std::string(s.substr(0, 2));
  }
  return prefix;
}

// Runs of separators and "." vanish, while ".." is kept for normalize_lexically to resolve:
// "a//./b/.." gives "a", "b" and "..".
void split_names(std::string_view s, std::size_t from, bool (*is_sep)(char, bool), bool flag,
                 std::vector<std::string>& names) {
  std::size_t i = from;
  while (i < s.size()) {
    while (i < s.size() && is_sep(s[i], flag)) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_sep(s[j], flag)) ++j;
    if (j > i) {
      std::string_view name = s.substr(i, j - i);
      if (name != ".") names.emplace_back(name);
    }
    i = j;
  }
}

bool windows_sep(char c, bool backslash_only) { return c == '\\' || (!backslash_only && c == '/'); }
bool posix_sep(char c, bool) { return c == '/'; }

// The prefix is copied as written, but separators between names become the one of `style`. No
// separator is put between a bare drive and the first name, so "C:a" stays "C:a". A path without
// prefix, root or names gives an empty text.
std::string render(const ParsedPath& parsed, const std::vector<std::string>& names,
                   PathStyle style) {
  const char sep = path_separator(style);
  std::string out = parsed.prefix.text;
  if (parsed.has_root_separator) out += sep;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

}  // namespace

bool PathPrefix::same_as(const PathPrefix& other) const {
  if (kind != other.kind) return false;
  // Drive letters match in either case, so "c:" equals "C:". Server, share and device names must
  // match exactly.
  switch (kind) {
    case PathPrefixKind::None:
      return true;
    case PathPrefixKind::Drive:
    case PathPrefixKind::VerbatimDrive:
      return equal_ignoring_ascii_case(first, other.first);
    default:
      return first == other.first && second == other.second;
  }
}

// Prefixes other than a plain drive are rooted by themselves, which makes "\\srv\share" and
// "\\srv\share\" equal in paths_equal. "C:" and "C:\" stay different.
bool ParsedPath::has_root() const {
  if (has_root_separator) return true;
  return prefix.kind != PathPrefixKind::None && prefix.kind != PathPrefixKind::Drive;
}

char path_separator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

bool is_path_separator(char c, PathStyle style) {
  return style == PathStyle::Windows ? is_windows_separator(c) : c == '/';
}

ParsedPath parse_path(std::string_view path, PathStyle style) {
  ParsedPath parsed;
  if (style == PathStyle::Posix) {
    parsed.has_root_separator = path.starts_with('/');
    split_names(path, 0, posix_sep, false, parsed.names);
    return parsed;
  }
  parsed.prefix = parse_windows_prefix(path);
  const bool backslash_only = is_verbatim(parsed.prefix.kind);
  const std::size_t rest = parsed.prefix.text.size();
  parsed.has_root_separator = rest < path.size() && windows_sep(path[rest], backslash_only);
  split_names(path, rest, windows_sep, backslash_only, parsed.names);
  return parsed;
}

// In Windows style "\x" is not absolute, as it lacks a drive, and neither is "C:x", as it depends
// on the drive's current folder.
bool is_absolute_path(std::string_view path, PathStyle style) {
  if (style == PathStyle::Posix) return path.starts_with('/');
  const ParsedPath parsed = parse_path(path, style);
  switch (parsed.prefix.kind) {
    case PathPrefixKind::None:
      return false;
    case PathPrefixKind::Drive:
      return parsed.has_root_separator;
    default:
      return true;
  }
}

// Works on the text alone and does not follow links. "/a/../../b" keeps "a", drops it at the first
// "..", ignores the second and ends as "/b"; a relative "../x" becomes "x".
std::string normalize_lexically(std::string_view path, PathStyle style) {
  const ParsedPath parsed = parse_path(path, style);
  std::vector<std::string> kept;
  kept.reserve(parsed.names.size());
  for (const std::string& name : parsed.names) {
    if (name == "..") {
      // Removes the name before it; with none left (start of a relative
      // path, or right after a prefix or root) the ".." is dropped.
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(name);
    }
  }
  return render(parsed, kept, style);
}

std::string join_path(std::string_view base, std::string_view tail, PathStyle style) {
  if (tail.empty()) return std::string(base);
  if (style == PathStyle::Posix) {
    if (tail.starts_with('/') || base.empty()) return std::string(tail);
    std::string out(base);
    if (!out.ends_with('/')) out += '/';
    out += tail;
    return out;
  }
  const ParsedPath parsed_tail = parse_path(tail, style);
  // A tail with its own prefix replaces the base entirely, even the drive-relative "D:x".
  if (parsed_tail.prefix.kind != PathPrefixKind::None) return std::string(tail);
  if (parsed_tail.has_root_separator) {
    // "\x" takes the drive (or share) of the base and nothing else.
    return parse_path(base, style).prefix.text + std::string(tail);
  }
  if (base.empty()) return std::string(tail);
  std::string out(base);
  const ParsedPath parsed_base = parse_path(base, style);
  // For the base "C:" a separator would change the meaning: "C:" with "x" must give "C:x", not the
  // rooted "C:\x".
  const bool bare_drive = parsed_base.prefix.kind == PathPrefixKind::Drive &&
                          parsed_base.prefix.text.size() == base.size();
  if (!bare_drive && !is_windows_separator(out.back())) out += '\\';
  out += tail;
  return out;
}

// A root or bare prefix has no parent and gives nothing, which is what ends the upward walk in
// resolve_app_root. A single relative name such as "a" gives an empty text instead. ".." is
// treated as a plain name, so the parent of "a/.." is "a".
std::optional<std::string> parent_path(std::string_view path, PathStyle style) {
  const ParsedPath parsed = parse_path(path, style);
  if (parsed.names.empty()) return std::nullopt;
  std::vector<std::string> names(parsed.names.begin(), parsed.names.end() - 1);
  return render(parsed, names, style);
}

std::optional<std::string> file_name(std::string_view path, PathStyle style) {
  const ParsedPath parsed = parse_path(path, style);
  if (parsed.names.empty() || parsed.names.back() == "..") return std::nullopt;
  return parsed.names.back();
}

// Names are compared exactly, with case, in both styles. Doubled separators and "." make no
// difference, but ".." is not resolved; normalise first where that matters.
bool paths_equal(std::string_view a, std::string_view b, PathStyle style) {
  const ParsedPath pa = parse_path(a, style);
  const ParsedPath pb = parse_path(b, style);
  return pa.prefix.same_as(pb.prefix) && pa.has_root() == pb.has_root() && pa.names == pb.names;
}

// Normalising first keeps ".." from hiding a way out: "/a/../b" is not within "/a". Whole names
// are compared, so "/ab" is not within "/a" either, while a root is within itself.
bool path_is_within(std::string_view path, std::string_view root, PathStyle style) {
  const ParsedPath p = parse_path(normalize_lexically(path, style), style);
  const ParsedPath r = parse_path(normalize_lexically(root, style), style);
  if (!p.prefix.same_as(r.prefix) || p.has_root() != r.has_root()) return false;
  // std::equal below reads as many names from `p` as `r` holds, so this length check has to come
  // before it.
  if (r.names.size() > p.names.size()) return false;
  return std::equal(r.names.begin(), r.names.end(), p.names.begin());
}

}  // namespace korvel
