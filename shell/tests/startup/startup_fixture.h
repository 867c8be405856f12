#pragma once
// A temporary user-data root, runtime folder and session folder, and stand-ins
// for the long-lived parts that record how the start-up called them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_configuration.h"
#include "desktop_handlers.h"
#include "korvel/ui/headless_app.h"
#include "panel_runtime_hooks.h"

namespace korvel::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-startup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    fs::create_directories(runtime_dir());
    std::ofstream(runtime_dir() / "operator_desktop.py") << "# runtime entry\n";
    fs::create_directories(tmp_ / "run");
    setenv("KORVEL_USER_DATA_DIR", data_root().c_str(), 1);
    setenv("KORVEL_RESOURCE_DIR", runtime_dir().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (tmp_ / "run").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  fs::path data_root() const { return tmp_ / "data"; }
  fs::path runtime_dir() const { return tmp_ / "runtime"; }
  fs::path log_path() const { return data_root() / "logs" / "supervisor.log"; }
  fs::path heartbeat_path() const { return data_root() / "supervisor" / "supervisor_heartbeat.json"; }
  std::string log_text() const { return read_text(log_path()); }

  // Stand-ins that record each call as one line.
  PanelRuntimeHooks recording_hooks() {
    PanelRuntimeHooks hooks;
    hooks.start_supervision = [this](const std::string& data, const std::string& app_root, SharedPanelProcessSlot slot,
                                     ShellExitingFlag flag) {
      calls_.push_back("supervision " + data + " " + app_root);
      supervision_slot_ = slot;
      supervision_flag_ = flag;
    };
    hooks.start_request_poller = [this](const std::string& data, const std::string& app_root,
                                        SharedPanelProcessSlot slot) {
      calls_.push_back("poller " + data + " " + app_root);
      poller_slot_ = slot;
    };
    hooks.start_health_gate = [this](std::shared_ptr<ui::Window> window, const std::string& data) {
      calls_.push_back("health_gate " + window->label() + " " + data);
    };
    hooks.shutdown_panel = [this](SharedPanelProcessSlot slot, ShellExitingFlag flag) {
      calls_.push_back("shutdown");
      shutdown_slot_ = slot;
      flag->store(true);
      return true;
    };
    return hooks;
  }

  std::shared_ptr<ui::HeadlessApp> build(const PanelRuntimeHooks& hooks, ui::HeadlessOptions options = {}) {
    auto app = ui::build_headless_app(desktop_app_config(), desktop_handlers(state_, hooks), options);
    EXPECT_TRUE(app.has_value());
    return app ? *app : nullptr;
  }

  fs::path tmp_;
  ManagedPanelState state_;
  std::vector<std::string> calls_;
  SharedPanelProcessSlot supervision_slot_, poller_slot_, shutdown_slot_;
  ShellExitingFlag supervision_flag_;
};

}  // namespace korvel::testing
