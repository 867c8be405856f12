/*
 * Checks that configure_panel_env puts the runtime's six variables, in fixed order, at the end of
 * a command's extra environment.
 */
#include "korvel/supervision/panel_env.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using EnvList = std::vector<std::pair<std::string, std::string>>;

TEST(PanelEnv, AddsTheSixVariablesInOrder) {
  struct Case {
    std::string name;
    EnvList before;
    EnvList after;
  };
  const std::string root = "/home/me/.local/share/KorvelTendly";
  const EnvList six = {{"KORVEL_APP_MODE", "desktop"}, {"KORVEL_USER_DATA_DIR", root},
                       {"KORVEL_DAEMON", "1"},         {"PYTHONUNBUFFERED", "1"},
                       {"PYTHONIOENCODING", "utf-8"},  {"PYTHONUTF8", "1"}};
  EnvList with_other = {{"OTHER", "x"}};
  with_other.insert(with_other.end(), six.begin(), six.end());
  // An earlier value is removed and the variable added again at the end, not changed in place:
  // KORVEL_DAEMON=0 after OTHER would otherwise stay ahead of KORVEL_APP_MODE. Running it on its
  // own output therefore changes nothing.
  const std::vector<Case> cases = {
      {"fresh command", {}, six},
      {"earlier variables stay first", {{"OTHER", "x"}}, with_other},
      {"earlier values are replaced, not repeated", {{"OTHER", "x"}, {"KORVEL_DAEMON", "0"}},
       with_other},
      {"configured twice", six, six},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec;
    spec.extra_env = c.before;
    configure_panel_env(spec, root);
    EXPECT_EQ(spec.extra_env, c.after);
  }
}

}  // namespace
}  // namespace korvel
