/*
 * Checks which environment variable decides the user data folder, for both path styles on any
 * platform. Each row fills a fake environment, passes it with a style to
 * get_desktop_user_data_root_for and compares the resulting text. No folder has to exist.
 */
#include "korvel/paths/runtime_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace korvel {
namespace {

// The executable path is a fixed error, so the folder has to come from the variables alone.
HostEnv fake_env(std::map<std::string, std::string> vars) {
  return HostEnv{
      [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      [] { return Result<std::string>(fail("no executable path in this test")); },
  };
}

// KORVEL_USER_DATA_DIR is trimmed and used as it is, while the other sources get a KorvelTendly
// folder appended. Blank or non-UTF-8 values are passed over there. HOME is different: set but
// empty, it still wins over USERPROFILE on Windows and leaves the relative
// AppData\Roaming\KorvelTendly. On POSIX, APPDATA comes before XDG_DATA_HOME, which counts only
// when absolute, so the value relative gives way to HOME.
TEST(UserDataRoot, ChoosesTheFirstUsableSource) {
  constexpr PathStyle W = PathStyle::Windows;
  constexpr PathStyle P = PathStyle::Posix;
  struct Case {
    PathStyle style;
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  const std::string roaming = R"(C:\Users\me\AppData\Roaming)";
  const std::vector<Case> cases = {
      {W, {{"KORVEL_USER_DATA_DIR", "  D:\\Data  "}, {"APPDATA", roaming}}, R"(D:\Data)"},
      {W, {{"KORVEL_USER_DATA_DIR", " \t "}, {"APPDATA", roaming}}, roaming + R"(\KorvelTendly)"},
      {W, {{"KORVEL_USER_DATA_DIR", "\xff"}, {"APPDATA", roaming}}, roaming + R"(\KorvelTendly)"},
      {W, {{"APPDATA", roaming}, {"HOME", R"(C:\home)"}}, roaming + R"(\KorvelTendly)"},
      {W, {{"HOME", R"(C:\home)"}, {"USERPROFILE", R"(C:\Users\me)"}},
       R"(C:\home\AppData\Roaming\KorvelTendly)"},
      {W, {{"HOME", ""}, {"USERPROFILE", R"(C:\Users\me)"}}, R"(AppData\Roaming\KorvelTendly)"},
      {W, {{"USERPROFILE", R"(C:\Users\me)"}}, R"(C:\Users\me\AppData\Roaming\KorvelTendly)"},
      {W, {{"APPDATA", "\xff"}, {"USERPROFILE", R"(C:\Users\me)"}},
       R"(C:\Users\me\AppData\Roaming\KorvelTendly)"},
      {W, {}, R"(AppData\Roaming\KorvelTendly)"},
      {P, {{"KORVEL_USER_DATA_DIR", " /srv/korvel\n"}, {"APPDATA", "/mnt/appdata"}}, "/srv/korvel"},
      {P, {{"APPDATA", "/mnt/appdata"}, {"XDG_DATA_HOME", "/xdg"}}, "/mnt/appdata/KorvelTendly"},
      {P, {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/me"}}, "/xdg/KorvelTendly"},
      {P, {{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/me"}},
       "/home/me/.local/share/KorvelTendly"},
      {P, {{"XDG_DATA_HOME", ""}, {"HOME", "/home/me"}}, "/home/me/.local/share/KorvelTendly"},
      {P, {{"HOME", "/home/me/"}}, "/home/me/.local/share/KorvelTendly"},
      {P, {{"USERPROFILE", "/home/other"}}, "/home/other/.local/share/KorvelTendly"},
      {P, {}, ".local/share/KorvelTendly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(get_desktop_user_data_root_for(fake_env(c.vars), c.style), c.expected);
  }
}

}  // namespace
}  // namespace korvel
