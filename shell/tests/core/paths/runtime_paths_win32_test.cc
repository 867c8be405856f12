// Runtime discovery and the process's own facts on Windows: the launcher
// named KorvelOperator.exe, the shell's own file recognised in any letter
// case, the environment as Windows keeps it, the executable's path.
#include "korvel/paths/runtime_paths.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <map>

#include "korvel/platform/platform_fs.h"
#include "korvel/text/utf16_text.h"
#include "test_support.h"

namespace korvel {
namespace {

using testing::ScratchDir;
using testing::write_file;

// Copying unit by unit works because wchar_t has 16 bits on Windows. Text that cannot be converted
// gives an empty string.
std::wstring wide(std::string_view text) {
  const std::optional<std::u16string> units = utf16_from_wtf8(text);
  return units ? std::wstring(units->begin(), units->end()) : std::wstring();
}

// The lambdas own copies of the arguments, so the returned HostEnv does not depend on the caller's
// objects.
HostEnv fake_env(std::map<std::string, std::string> vars, Result<std::string> exe) {
  return HostEnv{
      [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      [exe] { return exe; },
  };
}

// Sets (or removes) process environment variables and restores them.
class EnvOverride {
 public:
  // A null value removes the variable. Only the first call for a name saves the old value; saving
  // again would record a value set by the test and restore that one at the end.
  void set(const std::wstring& name, const wchar_t* value) {
    if (!saved_.contains(name)) {
      // Windows limits a variable to 32767 characters, so a value always fits with its terminator.
      wchar_t old[32768];
      const DWORD n = ::GetEnvironmentVariableW(name.c_str(), old, 32768);
      // A length of 0 alone does not mean missing, since an empty variable gives 0 too, so the
      // error code is looked at as well.
      saved_[name] = n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                                           : std::optional<std::wstring>(old);
    }
    ::SetEnvironmentVariableW(name.c_str(), value);
  }
  // Runs even when a failed ASSERT leaves the test early. The environment belongs to the whole
  // process, so a leftover value would reach later tests. Variables that did not exist before are
  // removed again.
  ~EnvOverride() {
    for (const auto& [name, value] : saved_) ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  // Keys are compared exactly although Windows ignores case in variable names, so a test must
  // spell each name one way. A second spelling would save the changed value as the old one.
  std::map<std::wstring, std::optional<std::wstring>> saved_;
};

TEST(RuntimeExeNameWin32, IsTheWindowsLauncherName) { EXPECT_EQ(operator_runtime_exe_name(), "KorvelOperator.exe"); }

// In the last row App/KorvelOperator.exe is the running shell, so the search skips it and finds
// the launcher in the KorvelOperator folder one level up.
TEST(ResolveAppRootWin32, SearchesTheFoldersAroundTheExecutable) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string exe, expected;
  };
  const std::vector<Case> cases = {
      {"packaged runtime beside the shell", {"App/shell.exe", "App/KorvelOperator/KorvelOperator.exe"},
       "App/shell.exe", "App/KorvelOperator"},
      {"the source form in the shell's own folder is tested first",
       {"App/shell.exe", "App/KorvelOperator/KorvelOperator.exe", "App/operator_desktop.py"}, "App/shell.exe",
       "App"},
      {"installed under Resources/_up_/dist",
       {"App/shell.exe", "App/Resources/_up_/dist/KorvelOperator/KorvelOperator.exe"}, "App/shell.exe",
       "App/Resources/_up_/dist/KorvelOperator"},
      {"a shell named KorvelOperator.exe is not its own runtime",
       {"App/KorvelOperator.exe", "KorvelOperator/KorvelOperator.exe"}, "App/KorvelOperator.exe",
       "KorvelOperator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const std::string& file : c.files) write_file(dir / file, "x");
    const Result<std::string> root = resolve_app_root(fake_env({}, dir / c.exe));
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(*root, dir / c.expected);
  }
}

TEST(ResolveAppRootWin32, TheShellsOwnFileIsRefusedWhateverItsLettersCase) {
  ScratchDir dir;
  write_file(dir / "App/KorvelOperator.exe", "shell");
  // Both spellings name the same file, because Windows file systems ignore case by default. A
  // plain text comparison would miss the second one and accept the shell as its own runtime.
  for (const std::string& exe : {dir / "App/KorvelOperator.exe", dir / "app/korveloperator.EXE"}) {
    SCOPED_TRACE(exe);
    EXPECT_FALSE(candidate_has_operator_runtime(dir / "App", exe));
    const Result<std::string> root = resolve_app_root(fake_env({}, exe));
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message, "operator runtime not found near shell executable " + exe +
                                        "; refusing to use shell directory as runtime");
  }
  // Any other file of that name beside it is a runtime.
  EXPECT_TRUE(candidate_has_operator_runtime(dir / "App", dir / "App/shell.exe"));
}

// No App folder is created here, so only the variable can supply the answer. Its blanks and line
// end are cut, and the forward slash before Runtime is kept.
TEST(ResolveAppRootWin32, ExplicitResourceDirectoryTrimmedAndAsWritten) {
  ScratchDir dir;
  write_file(dir / "Runtime/operator_desktop.py", "");
  const std::string written = dir.path() + "/Runtime";
  const Result<std::string> root =
      resolve_app_root(fake_env({{"KORVEL_RESOURCE_DIR", "  " + written + " \r\n"}}, dir / "App/shell.exe"));
  EXPECT_EQ(root, written);
}

TEST(HostEnvWin32, OwnExecutablePath) {
  const Result<std::string> exe = process_host_env().current_exe_path();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(is_absolute_path(*exe)) << *exe;
  EXPECT_TRUE(path_exists(*exe));
  const std::optional<std::string> name = file_name(*exe);
  ASSERT_TRUE(name);
  // The length -1 means the strings end at their terminator, and TRUE ignores case. The test
  // binary must keep this name, or the check fails.
  EXPECT_TRUE(CompareStringOrdinal(wide(*name).c_str(), -1, L"korvel_core_tests.exe", -1, TRUE) == CSTR_EQUAL)
      << *name;
  EXPECT_EQ(current_process_id(), ::GetCurrentProcessId());
}

TEST(HostEnvWin32, VariablesAsWindowsKeepsThem) {
  EnvOverride env;
  env.set(L"KORVEL_TEST_DATA", L"C:\\\u7528\u6237\\\u6570\u636e");  // C:\用户\数据
  env.set(L"KORVEL_TEST_EMPTY", L"");
  env.set(L"KORVEL_TEST_MISSING", nullptr);
  // A lone high surrogate is valid in a Windows variable but not in Unicode text. platform_get_env
  // keeps it as the three bytes ED A0 80, while env_var_if_set reports the variable as not set.
  env.set(L"KORVEL_TEST_SURROGATE", L"a\xD800");
  EXPECT_EQ(platform_get_env("KORVEL_TEST_DATA"), "C:\\\xE7\x94\xA8\xE6\x88\xB7\\\xE6\x95\xB0\xE6\x8D\xAE");
  EXPECT_EQ(platform_get_env("korvel_test_data"), platform_get_env("KORVEL_TEST_DATA")) << "names ignore case";
  // An empty variable is still set, and must not be confused with the missing one below.
  EXPECT_EQ(platform_get_env("KORVEL_TEST_EMPTY"), "");
  EXPECT_EQ(platform_get_env("KORVEL_TEST_MISSING"), std::nullopt);
  EXPECT_EQ(platform_get_env("KORVEL_TEST_SURROGATE"), "a\xED\xA0\x80");
  EXPECT_EQ(env_var_if_set(process_host_env(), "KORVEL_TEST_SURROGATE"), std::nullopt) << "not valid Unicode";
  EXPECT_EQ(platform_get_env(""), std::nullopt);
  // An equals sign ends the name in an environment entry, so no variable can be called this.
  EXPECT_EQ(platform_get_env("KORVEL=X"), std::nullopt);

  // Long enough to outgrow a small fixed buffer, yet below the Windows limit, so the value must
  // come back uncut.
  std::wstring long_value(20000, L'x');
  env.set(L"KORVEL_TEST_LONG", long_value.c_str());
  EXPECT_EQ(platform_get_env("KORVEL_TEST_LONG"), std::string(20000, 'x'));
}

TEST(HostEnvWin32, UserDataRootFromTheRealEnvironment) {
  EnvOverride env;
  // Blanks alone count as no value, which lets APPDATA decide.
  env.set(L"KORVEL_USER_DATA_DIR", L" \t ");
  env.set(L"APPDATA", L"C:\\Users\\\u5f20\u4e09\\AppData\\Roaming");
  EXPECT_EQ(get_desktop_user_data_root(), "C:\\Users\\\xE5\xBC\xA0\xE4\xB8\x89\\AppData\\Roaming\\KorvelTendly");
  env.set(L"APPDATA", nullptr);
  // HOME is tried before USERPROFILE, so one set on the machine would hide the value under test.
  env.set(L"HOME", nullptr);
  env.set(L"USERPROFILE", L"C:\\Users\\me");
  EXPECT_EQ(get_desktop_user_data_root(), "C:\\Users\\me\\AppData\\Roaming\\KorvelTendly");
  // With USERPROFILE still set, this shows that the explicit folder wins, is trimmed and gets no
  // KorvelTendly added.
  env.set(L"KORVEL_USER_DATA_DIR", L"  D:\\KorvelData  ");
  EXPECT_EQ(get_desktop_user_data_root(), "D:\\KorvelData");
}

}  // namespace
}  // namespace korvel
