#pragma once
// The window "main" alone, without the setup hook, so that every script it
// receives comes from the part under test; and a process environment with
// the given variables only.
#include <map>
#include <optional>
#include <string>

#include "korvel/platform/host_env.h"
#include "startup_fixture.h"

namespace korvel::testing {

inline HostEnv env_with(std::map<std::string, std::string, std::less<>> variables) {
  HostEnv env;
  env.get_env = [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  env.current_exe_path = [] { return Result<std::string>("/opt/tarnbo/korvel_operator"); };
  return env;
}

inline std::shared_ptr<ui::HeadlessApp> bare_app() {
  auto app = ui::build_headless_app(desktop_app_config(), ui::Handlers{});
  return app ? *app : nullptr;
}

class BareWindowTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    app_ = bare_app();
    ASSERT_TRUE(app_);
    window_ = app_->get_window("main");
    std::filesystem::create_directories(data_root());
  }

  std::shared_ptr<ui::HeadlessApp> app_;
  std::shared_ptr<ui::Window> window_;
};

}  // namespace korvel::testing
