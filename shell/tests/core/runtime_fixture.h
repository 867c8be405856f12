#pragma once
// A temporary installation with the fixture runtime (run by the real Python
// interpreter), its user-data root, and the host environment that points the
// shell's discovery at both.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/process/child_process.h"
#include "korvel/paths/desktop_layout.h"
#include "korvel/platform/host_env.h"
#include "korvel/supervision/desktop_runtime.h"
#include "korvel/supervision/panel_env.h"
#include "korvel/state/state_files.h"
#include "korvel/supervision/supervision_clock.h"
#include "korvel/supervision/supervisor.h"
#include "supervision_test_support.h"

namespace korvel::testing {

// What the fixture runtime does (see fixtures/runtime/operator_desktop.py).
struct FixtureConfig {
  std::string mode;  // "exit", "cooperative" or "stubborn"
  double exit_delay = 0;
  bool leave_marker = false;
};

class RuntimeFixture {
 public:
  explicit RuntimeFixture(const FixtureConfig& fixture) {
    nlohmann::json config{{"mode", fixture.mode}, {"exit_delay", fixture.exit_delay},
                          {"leave_marker", fixture.leave_marker}};
    app_root_ = temp_ / "app";
    user_data_ = temp_ / "data";
    record_ = temp_ / "record.jsonl";
    std::filesystem::create_directories(app_root_);
    std::filesystem::copy_file(KORVEL_TEST_RUNTIME_FIXTURE, std::filesystem::path(app_root_) / "operator_desktop.py");
    config["record"] = record_;
    write_file(app_root_ + "/fixture.json", config.dump());
    env_ = std::make_shared<std::map<std::string, std::string>>(std::map<std::string, std::string>{
        {"KORVEL_RESOURCE_DIR", app_root_},
        {"KORVEL_USER_DATA_DIR", user_data_},
        {"KORVEL_PYTHON", KORVEL_TEST_PYTHON},
    });
  }

  RuntimeFixture(const RuntimeFixture&) = delete;
  RuntimeFixture& operator=(const RuntimeFixture&) = delete;

  // Threads that never end (the heartbeat) must not write into the next
  // test's temporary folders: once the fixture goes, they park for good.
  ~RuntimeFixture() {
    parked_->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The real clock, whose sleeps never return once the fixture is gone.
  SupervisionClock parking_clock() const {
    auto parked = parked_;
    return {[] { return std::chrono::steady_clock::now(); },
            [parked](std::chrono::milliseconds pause) {
              std::this_thread::sleep_for(pause);
              while (parked->load()) std::this_thread::sleep_for(std::chrono::hours(1));
            }};
  }

  const std::string& app_root() const { return app_root_; }
  const std::string& user_data() const { return user_data_; }
  DesktopLayout layout() const { return DesktopLayout{.app_root = app_root_, .user_data_root = user_data_}; }
  // A desktop runtime on this fixture's layout: empty slot, flag down.
  DesktopRuntime desktop_runtime() const {
    DesktopRuntime runtime;
    runtime.layout = layout();
    return runtime;
  }
  std::string temp() const { return temp_.path(); }
  std::string marker() const { return user_data_ + "/supervisor/shutdown_requested"; }
  std::string log_path() const { return user_data_ + "/logs/supervisor.log"; }
  std::string heartbeat_path() const { return user_data_ + "/supervisor/supervisor_heartbeat.json"; }

  void set_env(const std::string& name, const std::string& value) { (*env_)[name] = value; }
  void unset_env(const std::string& name) { env_->erase(name); }

  // The shell's view of its host: the variables above and this test binary
  // as its own executable.
  HostEnv host() const {
    auto env = env_;
    return HostEnv{
        [env](std::string_view name) -> std::optional<std::string> {
          auto found = env->find(std::string(name));
          if (found == env->end()) return std::nullopt;
          return found->second;
        },
        []() -> Result<std::string> { return std::filesystem::read_symlink("/proc/self/exe").string(); }};
  }

  // Records the fixture runtime wrote for `event` ("start" or "stop").
  std::vector<nlohmann::json> records(const std::string& event) const {
    std::vector<nlohmann::json> result;
    for (const auto& line : read_lines(record_)) {
      auto entry = nlohmann::json::parse(line);
      if (entry["event"] == event) result.push_back(entry);
    }
    return result;
  }

  std::vector<std::string> log_lines() const { return read_lines(log_path()); }

  // How many supervisor log lines end with `message`.
  int log_count(const std::string& message) const {
    int count = 0;
    for (const auto& line : log_lines()) {
      if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0) {
        ++count;
      }
    }
    return count;
  }

  // Starts the runtime the way the supervisor does, outside of any loop.
  ChildProcess start_runtime() const {
    auto command = build_panel_command(app_root_, host());
    EXPECT_TRUE(command.has_value());
    configure_panel_env(*command, user_data_);
    EXPECT_TRUE(configure_panel_logging(*command, user_data_).has_value());
    auto child = start_child_process(*command);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
    return std::move(*child);
  }

  // Waits until the runtime has recorded `count` starts.
  bool wait_for_starts(std::size_t count) const {
    return eventually([&] { return records("start").size() >= count; });
  }

 private:
  ScratchDir temp_;
  std::string app_root_;
  std::string user_data_;
  std::string record_;
  std::shared_ptr<std::map<std::string, std::string>> env_;
  std::shared_ptr<std::atomic<bool>> parked_ = std::make_shared<std::atomic<bool>>(false);
};

// Collects the lines meant for the shell's standard streams. The lines stay
// valid for detached threads that outlive the recorder.
class ConsoleRecorder {
 public:
  ConsoleLines lines() {
    auto shared = lines_;
    return {[shared](std::string_view line) { shared->add(shared->out, line); },
            [shared](std::string_view line) { shared->add(shared->err, line); }};
  }
  std::vector<std::string> out() const { return lines_->copy(lines_->out); }
  std::vector<std::string> err() const { return lines_->copy(lines_->err); }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> out;
    std::vector<std::string> err;
    void add(std::vector<std::string>& into, std::string_view line) {
      std::lock_guard lock(mutex);
      into.emplace_back(line);
    }
    std::vector<std::string> copy(const std::vector<std::string>& from) {
      std::lock_guard lock(mutex);
      return from;
    }
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// A monotonic clock that only moves when somebody sleeps on it.
class FakeClock {
 public:
  SupervisionClock clock() {
    return {[this] { return SupervisionClock::time_point(std::chrono::milliseconds(now_ms_.load())); },
            [this](std::chrono::milliseconds pause) {
              sleeps_.fetch_add(1);
              now_ms_.fetch_add(pause.count());
            }};
  }
  long sleeps() const { return sleeps_.load(); }
  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(now_ms_.load() - kStartMs); }

 private:
  static constexpr long kStartMs = 1000000;
  std::atomic<long> now_ms_{kStartMs};
  std::atomic<long> sleeps_{0};
};

}  // namespace korvel::testing
