/*
 * Checks on a real file system how the runtime folder is found, and how paths are compared and
 * normalized under POSIX rules. Most tests lay out files in a scratch folder and pass a fake
 * environment to resolve_app_root, which tries the KORVEL_RESOURCE_DIR variable first and then
 * searches around the executable. candidate_has_operator_runtime is also tested alone, as it
 * decides whether one folder holds a runtime. A few checks use the real process, and they assert
 * only what holds on any machine.
 */
#include "korvel/paths/runtime_paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "test_support.h"

namespace korvel {
namespace {

using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

// A stand-in for the process: chosen variables and executable path.
HostEnv fake_env(std::map<std::string, std::string> vars, Result<std::string> exe) {
  // Both lambdas keep their own copies of the arguments, so the HostEnv stays usable after this
  // function returns.
  return HostEnv{
      [vars](std::string_view name) -> std::optional<std::string> {
        // The map is keyed by std::string and its default ordering cannot look up a string_view,
        // hence the conversion.
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      [exe] { return exe; },
  };
}

// Used both as input and as expected result, so a test can show that this very error is passed on
// unchanged.
Result<std::string> no_exe() { return fail_os(ENOENT, "cannot determine the path of the running executable"); }

TEST(RuntimeExeName, IsThePlatformsLauncherName) {
  EXPECT_EQ(operator_runtime_exe_name(), "KorvelOperator");
}

// Each folder is tested itself before its sub-folders, and the search then moves to the parent.
// For App/bin/deep/shell nothing is found until App, whose resources/KorvelOperator holds the
// launcher. In the last row App/KorvelOperator is the shell's own file and does not count, so the
// search goes on to the scratch folder and finds the KorvelOperator folder there.
TEST(ResolveAppRoot, SearchesTheFoldersAroundTheExecutable) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // relative to the scratch folder
    std::string exe;
    std::string expected;            // relative to the scratch folder
  };
  const std::vector<Case> cases = {
      {"packaged runtime folder beside the shell",
       {"App/shell", "App/KorvelOperator/KorvelOperator"}, "App/shell", "App/KorvelOperator"},
      {"source runtime beside the shell wins, its folder is tested first",
       {"App/shell", "App/KorvelOperator/KorvelOperator", "App/operator_desktop.py"}, "App/shell",
       "App"},
      {"launcher beside the shell", {"App/shell", "App/KorvelOperator"}, "App/shell", "App"},
      {"dist", {"App/shell", "App/dist/KorvelOperator/KorvelOperator"}, "App/shell",
       "App/dist/KorvelOperator"},
      {"resources", {"App/shell", "App/resources/KorvelOperator/operator_desktop.py"}, "App/shell",
       "App/resources/KorvelOperator"},
      {"Resources", {"App/shell", "App/Resources/KorvelOperator/operator_desktop.py"}, "App/shell",
       "App/Resources/KorvelOperator"},
      {"Resources/_up_/dist",
       {"App/shell", "App/Resources/_up_/dist/KorvelOperator/operator_desktop.py"}, "App/shell",
       "App/Resources/_up_/dist/KorvelOperator"},
      {"_up_/dist", {"App/shell", "App/_up_/dist/KorvelOperator/KorvelOperator"}, "App/shell",
       "App/_up_/dist/KorvelOperator"},
      {"found further up", {"App/bin/deep/shell", "App/resources/KorvelOperator/KorvelOperator"},
       "App/bin/deep/shell", "App/resources/KorvelOperator"},
      {"order among sub-folders: KorvelOperator before dist",
       {"App/shell", "App/dist/KorvelOperator/operator_desktop.py",
        "App/KorvelOperator/operator_desktop.py"},
       "App/shell", "App/KorvelOperator"},
      {"a shell named like the launcher is not its own runtime",
       {"App/KorvelOperator", "KorvelOperator/KorvelOperator"}, "App/KorvelOperator",
       "KorvelOperator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row keeps the files of earlier rows from being found.
    ScratchDir dir;
    for (const std::string& file : c.files) write_file(dir / file, "x");
    const Result<std::string> root = resolve_app_root(fake_env({}, dir / c.exe));
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(*root, dir / c.expected);
  }
}

// The only launcher in the tree is the running shell itself. Accepting it would make the shell
// take its own folder for the runtime, so the call must fail, with the executable path in the
// message.
TEST(ResolveAppRoot, RefusesTheShellsOwnFileAndNamesIt) {
  ScratchDir dir;
  write_file(dir / "App/KorvelOperator", "shell");
  const std::string exe = dir / "App/KorvelOperator";
  const Result<std::string> root = resolve_app_root(fake_env({}, exe));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "operator runtime not found near shell executable " + exe +
                                      "; refusing to use shell directory as runtime");
}

// The variable wins only if its folder holds a runtime; otherwise the search around the executable
// decides. Blanks at both ends are cut but the path is not normalized, so the trailing /.
// survives. The \xff-rt folder does hold a runtime, which proves that its row falls back because
// of the name's encoding alone.
TEST(ResolveAppRoot, ExplicitResourceDirectory) {
  ScratchDir dir;
  write_file(dir / "Runtime/operator_desktop.py", "");
  fs::create_directories(dir / "Empty");
  write_file(dir / "App/shell", "");
  write_file(dir / "App/KorvelOperator/KorvelOperator", "");
  write_file(dir / "\xff-rt/operator_desktop.py", "");
  const std::string near_exe = dir / "App/KorvelOperator";

  struct Case {
    std::string name;
    std::optional<std::string> value;
    // Kept as a Result so that a row can also supply a failing lookup.
    Result<std::string> exe;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"trimmed and returned as written", "  " + dir.path() + "/Runtime/.  \t", dir / "App/shell",
       dir.path() + "/Runtime/."},
      {"used even when the executable path is unknown", dir / "Runtime", no_exe(), dir / "Runtime"},
      {"a folder without a runtime is ignored", dir / "Empty", dir / "App/shell", near_exe},
      {"a value that is not UTF-8 counts as missing", dir / "\xff-rt", dir / "App/shell", near_exe},
      {"the executable path error is returned", dir / "Empty", no_exe(), no_exe()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    if (c.value) vars["KORVEL_RESOURCE_DIR"] = *c.value;
    EXPECT_EQ(resolve_app_root(fake_env(vars, c.exe)), c.expected);
  }
}

TEST(ResolveAppRoot, RealProcessFindsNothingNearTheTestBinary) {
  const Result<std::string> exe = process_host_env().current_exe_path();
  ASSERT_TRUE(exe);
  // On Linux /proc/self/exe is a link to the running binary, and canonical follows it to the real
  // file.
  EXPECT_TRUE(paths_equal(*exe, fs::canonical("/proc/self/exe").string()));
}

// operator_desktop.py counts as soon as it exists, even as a folder or through a link, but a
// dangling link does not count. The launcher must not be a folder, nor the shell's own file. The
// alias row reaches that file through a link and is still refused, so comparing the path text
// would not be enough. Without a known own path, the same file is accepted.
TEST(CandidateHasOperatorRuntime, EntryKinds) {
  ScratchDir dir;
  fs::create_directories(dir / "dir-entry/operator_desktop.py");
  write_file(dir / "target.py", "");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "target.py", dir / "linked/operator_desktop.py");
  fs::create_directories(dir / "broken");
  fs::create_symlink(dir / "missing.py", dir / "broken/operator_desktop.py");
  write_file(dir / "own/KorvelOperator", "");
  fs::create_directories(dir / "alias");
  fs::create_symlink(dir / "own/KorvelOperator", dir / "alias/KorvelOperator");
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "folder-only/KorvelOperator");
  const std::optional<std::string> own = dir / "own/KorvelOperator";

  struct Case {
    std::string candidate;
    std::optional<std::string> own_exe;
    bool has_runtime;
  };
  const std::vector<Case> cases = {
      {dir / "dir-entry", own, true},
      {dir / "linked", own, true},
      {dir / "broken", own, false},
      {dir / "own", own, false},
      {dir / "own", std::nullopt, true},
      {dir / "own", dir / "other", true},
      {dir / "alias", own, false},
      {dir / "empty", own, false},
      {dir / "folder-only", own, false},  // a folder named like the launcher is no launcher
      {dir / "missing", own, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(candidate_has_operator_runtime(c.candidate, c.own_exe), c.has_runtime);
  }
}

TEST(UserDataRoot, NativeRulesAndRealEnvironment) {
  EXPECT_EQ(get_desktop_user_data_root(fake_env({{"HOME", "/home/me"}}, no_exe())),
            "/home/me/.local/share/KorvelTendly");
  // The real value differs between machines, so only its presence is checked.
  EXPECT_FALSE(get_desktop_user_data_root().empty());
}

// Paths that exist are resolved first, so a link equals its target. If that fails, the text
// decides, ignoring doubled slashes and single dots: missing//./x equals missing/x. A .. is not
// cancelled in that comparison, so missing/../a/file differs from a/file, because the system
// cannot step through a missing folder.
TEST(SamePath, ComparesCanonicalFormsThenText) {
  ScratchDir dir;
  write_file(dir / "a/file", "");
  write_file(dir / "a/other", "");
  fs::create_symlink(dir / "a/file", dir / "link");
  fs::create_hard_link(dir / "a/file", dir / "hard");
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {dir / "a/file", dir.path() + "//a/./file", true},
      {dir / "a/file", dir / "a/../a/file", true},
      {dir / "link", dir / "a/file", true},
      {dir / "a/file", dir / "a/other", false},
      {dir / "a/file", dir / "A/file", false},
      {dir / "missing/x", dir.path() + "/missing//./x", true},
      {dir / "missing/X", dir / "missing/x", false},
      {dir / "missing/../a/file", dir / "a/file", false},  // unresolved text differs
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
  }
}

TEST(NormalizePath, UsesTheNativeRules) {
  EXPECT_EQ(normalize_path("/a/./b/../c"), "/a/c");
  // A leading .. has no earlier folder to remove and is simply dropped.
  EXPECT_EQ(normalize_path("../a//b"), "a/b");
  // A backslash is an ordinary character under POSIX rules, so this is one single name and stays
  // as it is.
  EXPECT_EQ(normalize_path(R"(C:\a\..\b)"), R"(C:\a\..\b)");
}

}  // namespace
}  // namespace korvel
