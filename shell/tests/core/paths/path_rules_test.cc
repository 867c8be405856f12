/*
 * Tables for path handling that works on text alone, with the style passed as an argument, so
 * Windows rules are checked on POSIX too and the other way round. Parsing splits a path into
 * prefix, root separator and names; the later tables cover absoluteness, normalising, joining,
 * parents, equality and containment. The style differences recur throughout: a backslash or a
 * drive letter is ordinary text in a POSIX path.
 */
#include "korvel/paths/path_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

// Short names keep the table rows below on one line.
constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

const char* style_name(PathStyle style) { return style == W ? "windows" : "posix"; }

TEST(PathRules, ParsesWindowsPrefixesRootsAndNames) {
  struct Case {
    std::string path;
    PathPrefixKind kind;
    std::string prefix_text, first, second;
    bool root_separator;
    std::vector<std::string> names;
  };
  using K = PathPrefixKind;
  const std::vector<Case> cases = {
      {R"(C:\a\b)", K::Drive, "C:", "C", "", true, {"a", "b"}},
      {R"(c:x)", K::Drive, "c:", "c", "", false, {"x"}},
      {R"(\x\y)", K::None, "", "", "", true, {"x", "y"}},
      {R"(a/b\\c)", K::None, "", "", "", false, {"a", "b", "c"}},
      {R"(.\a\.\b\..)", K::None, "", "", "", false, {"a", "b", ".."}},
      {R"(\\server\share\dir\f)", K::Unc, R"(\\server\share)", "server", "share", true, {"dir", "f"}},
      {R"(//server/share/dir)", K::Unc, "//server/share", "server", "share", true, {"dir"}},
      {R"(\\server)", K::Unc, R"(\\server)", "server", "", false, {}},
      {R"(\\?\C:\a/b\c)", K::VerbatimDrive, R"(\\?\C:)", "C", "", true, {"a/b", "c"}},
      {R"(\\?\UNC\srv\sh\x)", K::VerbatimUnc, R"(\\?\UNC\srv\sh)", "srv", "sh", true, {"x"}},
      {R"(\\?\pipe\x)", K::Verbatim, R"(\\?\pipe)", "pipe", "", true, {"x"}},
      {R"(\\.\COM1)", K::Device, R"(\\.\COM1)", "COM1", "", false, {}},
      {R"(//./C:/x)", K::Device, "//./C:", "C:", "", true, {"x"}},
      {"", K::None, "", "", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ParsedPath parsed = parse_path(c.path, W);
    EXPECT_EQ(parsed.prefix.kind, c.kind);
    EXPECT_EQ(parsed.prefix.text, c.prefix_text);
    EXPECT_EQ(parsed.prefix.first, c.first);
    EXPECT_EQ(parsed.prefix.second, c.second);
    EXPECT_EQ(parsed.has_root_separator, c.root_separator);
    EXPECT_EQ(parsed.names, c.names);
  }
}

TEST(PathRules, ParsesPosixPathsWithoutPrefixes) {
  struct Case {
    std::string path;
    bool root;
    std::vector<std::string> names;
  };
  // C:\x is one relative name here, and a double slash at the start is a plain root, not a server.
  // A trailing slash adds no empty name.
  const std::vector<Case> cases = {
      {"/a/b", true, {"a", "b"}},
      {"a//b/./c/", false, {"a", "b", "c"}},
      {R"(C:\x)", false, {R"(C:\x)"}},
      {"//srv/x", true, {"srv", "x"}},
      {"../x", false, {"..", "x"}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ParsedPath parsed = parse_path(c.path, P);
    EXPECT_EQ(parsed.prefix.kind, PathPrefixKind::None);
    EXPECT_EQ(parsed.has_root_separator, c.root);
    EXPECT_EQ(parsed.names, c.names);
  }
}

TEST(PathRules, AbsoluteTest) {
  struct Case {
    PathStyle style;
    std::string path;
    bool absolute;
  };
  // On Windows a drive needs a separator after it: C:x depends on the current folder of that
  // drive, and \x on the current drive. Server shares and devices are absolute even with no
  // separator after the prefix, as in \\.\COM1.
  const std::vector<Case> cases = {
      {W, R"(C:\x)", true},
      {W, "C:/x", true},
      {W, R"(C:x)", false},
      {W, R"(\x)", false},
      {W, R"(\data)", false},
      {W, R"(C:relative)", false},
      {W, R"(\\server\share\x)", true},
      {W, R"(\\server\share)", true},
      {W, R"(\\?\C:\x)", true},
      {W, R"(\\.\COM1)", true},
      {W, "x", false},
      {W, "", false},
      {W, "/x", false},
      {P, "/x", true},
      {P, "//x", true},
      {P, "x/y", false},
      {P, "", false},
      {P, R"(C:\x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(style_name(c.style)) + " " + c.path);
    EXPECT_EQ(is_absolute_path(c.path, c.style), c.absolute);
  }
}

TEST(PathRules, NormalisesLexically) {
  struct Case {
    PathStyle style;
    std::string path, expected;
  };
  // Each ".." removes the name before it, and is dropped when there is none, even in a relative
  // path. So a\..\..\b loses "a" to the first "..", ignores the second and gives "b". Prefix and
  // root are never removed: C:\..\x gives C:\x. Windows separators become backslashes except after
  // \\?\, where "/" belongs to the name. Bytes that are not UTF-8 pass through unchanged, and "."
  // gives an empty text.
  const std::vector<Case> cases = {
      {W, R"(C:\a\.\b\..\c)", R"(C:\a\c)"},
      {W, R"(C:\..\x)", R"(C:\x)"},
      {W, R"(..\a\b)", R"(a\b)"},
      {W, "a/b//c", R"(a\b\c)"},
      {W, R"(C:\A)", R"(C:\A)"},
      {W, R"(c:\App\X.exe)", R"(c:\App\X.exe)"},
      {W, R"(C:\app\runtime\..\runtime\next)", R"(C:\app\runtime\next)"},
      {W, R"(C:/a/b/)", R"(C:\a\b)"},
      {W, R"(C:x\..\y)", R"(C:y)"},
      {W, R"(C:..\x)", R"(C:x)"},
      {W, R"(\a\..\..\b)", R"(\b)"},
      {W, R"(a\..\..\b)", R"(b)"},
      {W, R"(\\server\share\a\..\b)", R"(\\server\share\b)"},
      {W, R"(\\server\share\..\..)", R"(\\server\share\)"},
      {W, R"(\\?\C:\a\..\b)", R"(\\?\C:\b)"},
      {W, R"(\\?\C:\a/b)", R"(\\?\C:\a/b)"},
      {W, R"(C:\)", R"(C:\)"},
      {W, "C:", "C:"},
      {W, ".", ""},
      {W, "", ""},
      {P, "/a/./b/../c", "/a/c"},
      {P, "/../x", "/x"},
      {P, "../a/b", "a/b"},
      {P, "a/b//c", "a/b/c"},
      {P, "/A", "/A"},
      {P, "/", "/"},
      {P, "//a//", "/a"},
      {P, R"(a\..\b)", R"(a\..\b)"},
      {P, "/a/\xff\xfe/../b", "/a/b"},
      {P, "/\xff/./x", "/\xff/x"},
      {P, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(style_name(c.style)) + " " + c.path);
    EXPECT_EQ(normalize_lexically(c.path, c.style), c.expected);
  }
}

TEST(PathRules, NormalisesVeryLongPaths) {
  std::string path = "/base";
  for (int i = 0; i < 20000; ++i) path += "/name" + std::to_string(i);
  // 19999 steps up remove name19999 down to name1, which leaves "base" and name0. The input has
  // about 40000 components, so an implementation that recursed per component or rescanned from the
  // start would suffer here.
  for (int i = 0; i < 19999; ++i) path += "/..";
  EXPECT_EQ(normalize_lexically(path, P), "/base/name0");
}

TEST(PathRules, Joins) {
  struct Case {
    PathStyle style;
    std::string base, tail, expected;
  };
  // A tail with a prefix of its own replaces the base, even C:y on the same drive. A tail with
  // only a root keeps the base's prefix: \\srv\share\app and \x give \\srv\share\x. Otherwise a
  // separator is added unless the base ends in one or is a bare "C:", where it would turn a
  // drive-relative path into an absolute one. Nothing is normalised, so ".." stays in the result.
  const std::vector<Case> cases = {
      {W, R"(C:\app)", R"(logs\a)", R"(C:\app\logs\a)"},
      {W, R"(C:\app\)", "x", R"(C:\app\x)"},
      {W, "C:/app/", "x", "C:/app/x"},
      {W, R"(C:\app)", R"(\x)", R"(C:\x)"},
      {W, R"(c:\app\deep)", "/x", "c:/x"},
      {W, R"(C:\app)", R"(D:\y)", R"(D:\y)"},
      {W, R"(C:\app)", R"(C:y)", R"(C:y)"},
      {W, R"(C:\app)", R"(\\srv\s\x)", R"(\\srv\s\x)"},
      {W, R"(\\srv\share\app)", R"(\x)", R"(\\srv\share\x)"},
      {W, R"(\app)", R"(\x)", R"(\x)"},
      {W, "C:", "x", "C:x"},
      {W, "", "x", "x"},
      {W, R"(C:\app)", "", R"(C:\app)"},
      {W, R"(C:\app\runtime)", R"(..\..\x)", R"(C:\app\runtime\..\..\x)"},
      {P, "/app", "logs/a", "/app/logs/a"},
      {P, "/app/", "x", "/app/x"},
      {P, "/app", "/x", "/x"},
      {P, "", "x", "x"},
      {P, "/app", "", "/app"},
      {P, "/app", R"(\x)", R"(/app/\x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(style_name(c.style)) + " " + c.base + " + " + c.tail);
    EXPECT_EQ(join_path(c.base, c.tail, c.style), c.expected);
  }
}

TEST(PathRules, ParentAndFileName) {
  struct Case {
    PathStyle style;
    std::string path;
    std::optional<std::string> parent, name;
  };
  const std::vector<Case> cases = {
      {W, R"(C:\App\shell.exe)", R"(C:\App)", "shell.exe"},
      {W, R"(C:\App)", R"(C:\)", "App"},
      {W, R"(C:\App\)", R"(C:\)", "App"},
      {W, R"(C:\)", std::nullopt, std::nullopt},
      {W, "C:", std::nullopt, std::nullopt},
      {W, R"(\\server\share\x)", R"(\\server\share\)", "x"},
      {W, R"(\\server\share)", std::nullopt, std::nullopt},
      {W, R"(a\..)", "a", std::nullopt},
      {W, "x", "", "x"},
      {W, "", std::nullopt, std::nullopt},
      {P, "/a/b", "/a", "b"},
      {P, "/a", "/", "a"},
      {P, "/", std::nullopt, std::nullopt},
      {P, "a", "", "a"},
      {P, "a/b.json/", "a", "b.json"},
      {P, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(style_name(c.style)) + " " + c.path);
    EXPECT_EQ(parent_path(c.path, c.style), c.parent);
    EXPECT_EQ(file_name(c.path, c.style), c.name);
  }
}

TEST(PathRules, Equality) {
  struct Case {
    PathStyle style;
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {W, R"(C:\App)", R"(c:\App)", true},
      {W, R"(C:\App\X.exe)", R"(c:\app\x.exe)", false},
      {W, R"(C:\A)", R"(C:\a)", false},
      {W, R"(C:/a//b)", R"(C:\a\b)", true},
      {W, R"(C:\a\.\b)", R"(C:\a\b)", true},
      {W, R"(C:\a\b\)", R"(C:\a\b)", true},
      {W, R"(C:\a\..\b)", R"(C:\b)", false},
      {W, R"(\\?\C:\a)", R"(C:\a)", false},
      {W, R"(\\?\C:\a)", R"(\\?\c:\a)", true},
      {W, R"(\\server\share\x)", "//server/share/x", true},
      {W, R"(\\server\share)", R"(\\server\share\)", true},
      {W, R"(\\server\share\x)", R"(\\SERVER\share\x)", false},
      {W, R"(C:x)", R"(C:\x)", false},
      {W, R"(\x)", R"(C:\x)", false},
      {W, R"(a\b)", "a/b", true},
      {W, "", ".", true},
      {P, "/a//b", "/a/b", true},
      {P, "/a/./b/", "/a/b", true},
      {P, "/A", "/a", false},
      {P, "a", "/a", false},
      {P, R"(C:\a)", R"(c:\a)", false},
      {P, "/a/\xff", "/a/\xff", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(style_name(c.style)) + " " + c.a + " vs " + c.b);
    EXPECT_EQ(paths_equal(c.a, c.b, c.style), c.equal);
    // The swapped call checks that the answer does not depend on the order of the arguments.
    EXPECT_EQ(paths_equal(c.b, c.a, c.style), c.equal);
  }
}

TEST(PathRules, ContainmentByWholeComponents) {
  struct Case {
    PathStyle style;
    std::string path, root;
    bool inside;
  };
  // Names are compared whole, so C:\app2\x is not inside C:\app although the text starts the same.
  // Unlike in the equality table, ".." is resolved first: C:\app\..\x becomes C:\x and is outside,
  // while C:\app\x\..\y becomes C:\app\y and is inside. A root contains itself, and the drive
  // letter alone ignores case.
  const std::vector<Case> cases = {
      {W, R"(C:\app2\x)", R"(C:\app)", false},
      {W, R"(c:\app\x)", R"(C:\app)", true},
      {W, R"(C:\App\x)", R"(C:\app)", false},
      {W, R"(C:\app)", R"(C:\app)", true},
      {W, R"(C:\app\)", R"(C:\app)", true},
      {W, R"(C:\data2)", R"(C:\data)", false},
      {W, R"(C:\app\..\x)", R"(C:\app)", false},
      {W, R"(C:\app\x\..\y)", R"(C:\app)", true},
      {W, R"(D:\app\x)", R"(C:\app)", false},
      {W, R"(C:\x)", R"(C:\)", true},
      {W, R"(C:x)", R"(C:\)", false},
      {W, R"(\\server\share\a\b)", R"(\\server\share\a)", true},
      {W, R"(\\?\C:\app\x)", R"(C:\app)", false},
      {W, R"(C:\app)", R"(C:\app\x)", false},
      {W, R"(C:\ud\staging2\pkg.zip)", R"(C:\ud\staging)", false},
      {P, "/app2/x", "/app", false},
      {P, "/app/x", "/app", true},
      {P, "/app", "/app", true},
      {P, "/App/x", "/app", false},
      {P, "/app/../x", "/app", false},
      {P, "/x", "/", true},
      {P, "x", "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(style_name(c.style)) + " " + c.path + " in " + c.root);
    EXPECT_EQ(path_is_within(c.path, c.root, c.style), c.inside);
  }
}

TEST(PathRules, RootWrittenWithDotSegmentsEqualsItsNormalForm) {
  // Normalising has to come first, because paths_equal leaves ".." alone. Here ".." removes
  // "runtime" and the final dot is dropped, which leaves the plain root.
  EXPECT_TRUE(paths_equal(normalize_lexically(R"(C:\Users\me\KorvelTendly\runtime\..\.)", W),
                          R"(C:\Users\me\KorvelTendly)", W));
  // The counterpart without "..": "runtime" stays, so the path names a folder below the root and
  // not the root itself.
  EXPECT_FALSE(paths_equal(normalize_lexically(R"(C:\Users\me\KorvelTendly\runtime)", W),
                           R"(C:\Users\me\KorvelTendly)", W));
  EXPECT_TRUE(paths_equal(normalize_lexically("/home/me/KorvelTendly/runtime/../.", P),
                          "/home/me/KorvelTendly", P));
}

}  // namespace
}  // namespace korvel
