#pragma once
// A temporary user-data root, runtime folder and session folder, the desktop
// runtime on them (its layout resolved from a host environment of the test's
// own, as main() resolves it from the process's), and stand-ins for the
// long-lived parts that record how the start-up called them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app_configuration.h"
#include "desktop_handlers.h"
#include "korvel/paths/desktop_layout.h"
#include "korvel/ui/headless_app.h"
#include "runtime_starters.h"
#include "test_support.h"

namespace korvel::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Points the single-instance guard at a place of the test's own (POSIX: the
// session folder that holds the lock file; Windows: nothing, the guard is a
// named mutex of the session).
void use_session_folder(const fs::path& folder);

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs_path(scratch_.path());
    fs::create_directories(runtime_dir());
    std::ofstream(runtime_dir() / "operator_desktop.py") << "# runtime entry\n";
    fs::create_directories(tmp_ / "run");
    use_session_folder(tmp_ / "run");
    env_ = {{"KORVEL_USER_DATA_DIR", data_root().string()}, {"KORVEL_RESOURCE_DIR", runtime_dir().string()}};
  }

  fs::path data_root() const { return tmp_ / "data"; }
  fs::path runtime_dir() const { return tmp_ / "runtime"; }
  fs::path log_path() const { return data_root() / "logs" / "supervisor.log"; }
  fs::path heartbeat_path() const { return data_root() / "supervisor" / "supervisor_heartbeat.json"; }
  std::string log_text() const { return read_text(log_path()); }

  // The test's host: the variables in env_ and this test program as the
  // shell's executable.
  HostEnv host() const {
    HostEnv host = process_host_env();
    host.get_env = [env = env_](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    return host;
  }

  // Stand-ins that record each call as one line.
  RuntimeStarters recording_starters() {
    RuntimeStarters starters;
    starters.start_supervision = [this](const DesktopRuntime& runtime) {
      calls_.push_back("supervision " + runtime.layout.user_data_root + " " + runtime.layout.app_root);
      supervision_runtime_ = runtime;
    };
    starters.start_request_poller = [this](const DesktopRuntime& runtime) {
      calls_.push_back("poller " + runtime.layout.user_data_root + " " + runtime.layout.app_root);
      poller_runtime_ = runtime;
    };
    starters.start_health_gate = [this](std::shared_ptr<ui::Window> window, const DesktopLayout& layout) {
      calls_.push_back("health_gate " + window->label() + " " + layout.user_data_root);
    };
    return starters;
  }

  // Resolves the layout from host() as main() does, then builds the
  // application on the runtime.
  std::shared_ptr<ui::HeadlessApp> build(const RuntimeStarters& starters, ui::HeadlessOptions options = {}) {
    DesktopLayoutResolution resolved = resolve_desktop_layout(host());
    runtime_.layout = std::move(resolved.layout);
    runtime_.app_root_error = std::move(resolved.app_root_error);
    auto app = ui::build_headless_app(desktop_app_config(), desktop_handlers(runtime_, starters), options);
    EXPECT_TRUE(app.has_value());
    return app ? *app : nullptr;
  }

  ScratchDir scratch_;
  fs::path tmp_;
  std::map<std::string, std::string> env_;
  DesktopRuntime runtime_;
  std::vector<std::string> calls_;
  DesktopRuntime supervision_runtime_, poller_runtime_;
};

}  // namespace korvel::testing
