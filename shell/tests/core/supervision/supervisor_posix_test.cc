/*
 * Drives the supervisor with real child processes: the panel loop that starts and restarts the
 * runtime, the heartbeat, and the search for a runtime and its interpreter. The loop, the
 * heartbeat and the shutdown work on the same state, slot and exiting flag through shared
 * pointers, so a test can hold one of them still and watch the others. Hooks in the options,
 * mainly start_process, open the narrow moments between two steps. Results are read from the
 * fixture's records, the log, the console lines and the heartbeat file.
 */
#include "korvel/supervision/supervisor.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "korvel/paths/runtime_paths.h"
#include "runtime_fixture.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleRecorder;
using testing::eventually;
using testing::process_running;
using testing::read_file;
using testing::RuntimeFixture;

// A supervision run over `runtime` with short pauses, its lines collected.
struct Supervision {
  // Declared first because the initializer of panel uses it. As a reference it also requires the
  // fixture to outlive this object, so tests create the fixture before the run.
  RuntimeFixture& runtime;
  ConsoleRecorder console;
  DesktopRuntime panel = runtime.desktop_runtime();
  SharedSupervisorState state = std::make_shared<SupervisorState>();
  SupervisorContext context;

  // The context gets a copy of panel, but the slot and the exiting flag sit behind pointers. A
  // change made through run.panel is therefore seen by the loop that works on the context.
  explicit Supervision(RuntimeFixture& fixture, std::chrono::milliseconds look = 20ms) : runtime(fixture) {
    context = SupervisorContext{panel, state, SupervisorOptions{}};
    context.options.look_interval = look;
    context.options.heartbeat_period = 20ms;
    context.options.stop_limits = ShutdownLimits{3000ms, 100ms};
    context.options.console = console.lines();
    context.options.host = runtime.host();
  }

  ShutdownOptions shutdown_options() const {
    return ShutdownOptions{ShutdownLimits{3000ms, 100ms}, SupervisionClock::real()};
  }

  struct StateCopy {
    std::string status;
    std::optional<std::uint32_t> child_pid;
    std::uint64_t restart_count;
  };
  // Copies the three fields under the lock, so they belong together even while the loop runs in
  // another thread.
  StateCopy snapshot() const {
    std::lock_guard lock(state->lock);
    return {state->status, state->child_pid, state->restart_count};
  }

  // Also runs when an ASSERT leaves the test early, so a runtime still in the slot does not
  // outlive its test. With an empty slot it returns at once.
  ~Supervision() { shutdown_managed_panel(panel, shutdown_options()); }
};

// With exceptions switched off, text that is not JSON gives a discarded value, for which
// is_object() is false. Polling callers can simply try again.
nlohmann::json read_heartbeat(const RuntimeFixture& runtime) {
  auto text = read_file(runtime.heartbeat_path());
  return nlohmann::json::parse(text, nullptr, false);
}

// Compares only the end of a line, which lets callers leave out the changing timestamp. When
// nothing matches it returns lines.size(), so a result must be checked before it is used as an
// index.
std::size_t index_of_line_ending(const std::vector<std::string>& lines, const std::string& tail,
                                 std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].ends_with(tail)) return i;
  }
  return lines.size();
}

TEST(PanelLoop, RuntimeThatExitsAtOnceIsStartedFiveTimesThenGivenUp) {
  RuntimeFixture runtime({.mode = "exit", .leave_marker = true});
  testing::write_file(runtime.marker(), "left from an earlier run\n");
  Supervision run(runtime);
  run_panel_loop(run.context);

  auto starts = runtime.records("start");
  ASSERT_EQ(starts.size(), 5u);
  for (const auto& start : starts) {
    // A stale marker has to be removed before each start, not just the first, or the new runtime
    // would take it as a request to stop.
    EXPECT_EQ(start["marker_at_start"], false) << "a marker survived until a start";
    EXPECT_EQ(start["argv"], nlohmann::json::array({runtime.app_root() + "/operator_desktop.py", "--daemon"}));
    EXPECT_EQ(start["cwd"], runtime.app_root());
    EXPECT_EQ(start["env"], (nlohmann::json{{"KORVEL_APP_MODE", "desktop"},
                                            {"KORVEL_USER_DATA_DIR", runtime.user_data()},
                                            {"KORVEL_DAEMON", "1"},
                                            {"PYTHONUNBUFFERED", "1"},
                                            {"PYTHONIOENCODING", "utf-8"},
                                            {"PYTHONUTF8", "1"}}));
  }
  auto state = run.snapshot();
  EXPECT_EQ(state.status, "failed");
  EXPECT_FALSE(state.child_pid.has_value());
  // The count goes up with each exit, including the fifth, after which no start follows. That is
  // why it is 5 although the runtime was restarted only four times.
  EXPECT_EQ(state.restart_count, 5u);

  std::vector<std::string> expected_out;
  // The process ids differ from run to run, so the expected lines are built from the runtime's own
  // start records. The order is fixed: each start is announced before its exit, and both before
  // the next start.
  for (const auto& start : starts) {
    expected_out.push_back("Panel process started with PID: " + std::to_string(start["pid"].get<long>()));
    expected_out.push_back("Panel process exited with status: exit code: 1");
  }
  EXPECT_EQ(run.console.out(), expected_out);
  // Console and log word this message differently, so each text is checked on its own.
  EXPECT_EQ(run.console.err(), std::vector<std::string>{"Max restarts reached. Supervisor giving up."});
  EXPECT_EQ(runtime.log_count("max restarts reached; supervisor giving up!"), 1);
  EXPECT_EQ(runtime.log_count("starting panel runtime"), 5);
  EXPECT_EQ(runtime.log_count("panel process exited with status: exit code: 1"), 5);
}

TEST(PanelLoop, RuntimeOutputLandsInTheLogBetweenTheShellsLines) {
  RuntimeFixture runtime({.mode = "exit"});
  Supervision run(runtime);
  run_panel_loop(run.context);

  auto lines = runtime.log_lines();
  auto starting = index_of_line_ending(lines, "] starting panel runtime");
  ASSERT_LT(starting, lines.size());
  // The log begins with the empty line of the first start header, which puts the header itself at
  // index 1 at the earliest.
  EXPECT_EQ(lines[starting - 1], "") << "an empty line comes before each start";
  auto out = index_of_line_ending(lines, "fixture runtime stdout line", starting);
  auto err = index_of_line_ending(lines, "fixture runtime stderr line", starting);
  auto exited = index_of_line_ending(lines, "] panel process exited with status: exit code: 1", starting);
  EXPECT_LT(starting, out);
  EXPECT_LT(starting, err);
  // These comparisons also prove that the lines exist, since a missing one would have the index
  // lines.size(). Nothing is said about stdout against stderr, as their order is up to the
  // runtime.
  EXPECT_LT(out, exited);
  EXPECT_LT(err, exited);
  // The search accepted a matching end; full equality shows that no timestamp was put in front.
  EXPECT_EQ(lines[out], "fixture runtime stdout line") << "the runtime's lines are not reformatted";
}

TEST(PanelLoop, HeartbeatShowsActivatingWithThePreviousPidAfterAnExit) {
  RuntimeFixture runtime({.mode = "exit"});
  Supervision run(runtime);
  nlohmann::json seen_while_restarting;
  int starts = 0;
  // The hook runs on the loop's thread, so waiting inside it holds back the second start and keeps
  // the state at "activating" until the heartbeat has written it. If that never shows up, the wait
  // runs out and the expectations below fail on the last document read.
  run.context.options.start_process = [&](const ProcessSpec& spec) {
    if (++starts == 2) {
      // Between the decision to restart and the start itself.
      auto first_pid = runtime.records("start").at(0)["pid"];
      eventually([&] {
        seen_while_restarting = read_heartbeat(runtime);
        return seen_while_restarting.is_object() && seen_while_restarting["status"] == "activating" &&
               seen_while_restarting["child_pid"] == first_pid;
      });
    }
    return start_child_process(spec);
  };
  // The heartbeat gets its own copy of the context, taken by value because the detached thread may
  // still run when the local objects are gone. The shared state behind it is still the one the
  // panel loop changes. Only this copy gets the parking clock.
  auto heartbeat_context = run.context;
  heartbeat_context.options.clock = runtime.parking_clock();
  std::thread([heartbeat_context] { run_heartbeat_loop(heartbeat_context); }).detach();
  run_panel_loop(run.context);

  auto first_pid = runtime.records("start").at(0)["pid"].get<long>();
  EXPECT_EQ(seen_while_restarting["status"], "activating");
  EXPECT_EQ(seen_while_restarting["child_pid"], first_pid);
  ASSERT_TRUE(eventually([&] { return read_heartbeat(runtime)["status"] == "failed"; }));
  // Once the supervisor gives up, the old process id must vanish from the heartbeat, unlike during
  // a restart.
  EXPECT_TRUE(read_heartbeat(runtime)["child_pid"].is_null());
}

TEST(PanelLoop, SettingTheExitingFlagWhileARuntimeRunsEndsTheLoopWithinTwoSeconds) {
  RuntimeFixture runtime({.mode = "cooperative"});
  Supervision run(runtime, 2000ms);  // the product's own look interval
  // A join cannot time out, so this flag lets the test measure how soon the loop ends.
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    run_panel_loop(run.context);
    ended = true;
  });
  ASSERT_TRUE(runtime.wait_for_starts(1));
  // A start record can appear before the loop has stored the child and set the status. Raising the
  // flag in that gap would test the race with a shutdown instead of a running child.
  ASSERT_TRUE(eventually([&] { return run.snapshot().status == "running"; }));
  auto flagged = std::chrono::steady_clock::now();
  run.panel.shell_exiting->store(true);
  // The loop notices the flag at its next look, at most 2000 ms away, and 500 ms are left as
  // slack.
  EXPECT_TRUE(eventually([&] { return ended.load(); }, 2500ms));
  EXPECT_LE(std::chrono::steady_clock::now() - flagged, 2500ms);
  loop.join();
  EXPECT_EQ(runtime.records("start").size(), 1u);
  EXPECT_EQ(run.snapshot().status, "running") << "the flag leaves the state as it was";
  EXPECT_TRUE(run.panel.panel_process->child != nullptr) << "the slot keeps the child for the shutdown";
}

TEST(PanelLoop, LoopStartedAfterTheShutdownBeganStartsNothing) {
  RuntimeFixture runtime({.mode = "exit"});
  Supervision run(runtime);
  run.panel.shell_exiting->store(true);
  run_panel_loop(run.context);
  EXPECT_TRUE(runtime.records("start").empty());
  // The loop looks at the flag before it touches the state, so the initial status remains.
  EXPECT_EQ(run.snapshot().status, "initializing");
}

// A shutdown between the loop's last look at the flag and the moment the new
// child would go into the slot must still leave no runtime behind.
TEST(PanelLoop, ShutdownRacingAStartNeverLeavesARuntimeRunning) {
  enum class When { before_the_start, after_the_start };
  for (When when : {When::before_the_start, When::after_the_start}) {
    SCOPED_TRACE(when == When::before_the_start ? "shutdown before the start" : "shutdown after the start");
    RuntimeFixture runtime({.mode = "cooperative"});
    Supervision run(runtime);
    bool shutdown_result = false;
    // In both cases the shutdown finds an empty slot, because the loop has not yet received the
    // child from this hook. It returns true without stopping anything, and the loop itself has to
    // see the flag and stop the new child. The hook calls the shutdown on the loop's own thread,
    // so the loop must not hold a lock here that the shutdown needs.
    run.context.options.start_process = [&](const ProcessSpec& spec) {
      if (when == When::before_the_start) {
        shutdown_result = shutdown_managed_panel(run.panel, run.shutdown_options());
      }
      auto child = start_child_process(spec);
      if (when == When::after_the_start) {
        // Lets the runtime reach its main loop first, so it can answer the marker.
        runtime.wait_for_starts(1);
        shutdown_result = shutdown_managed_panel(run.panel, run.shutdown_options());
      }
      return child;
    };
    run_panel_loop(run.context);

    EXPECT_TRUE(shutdown_result);
    EXPECT_FALSE(run.panel.panel_process->child != nullptr);
    auto starts = runtime.records("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_FALSE(process_running(starts[0]["pid"].get<long>()));
    auto stops = runtime.records("stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]["marker"], "shutdown\n") << "stopped the cooperative way";
    EXPECT_TRUE(run.console.out().empty()) << "a child that is stopped at once is not announced as started";
  }
}

TEST(PanelLoop, AFailedQueryCountsAsAnExit) {
  RuntimeFixture runtime({.mode = "exit"});
  Supervision run(runtime);
  long stolen = 0;
  run.context.options.start_process = [&](const ProcessSpec& spec) {
    auto child = start_child_process(spec);
    // Only the first child is taken away; the later ones end normally and use up the remaining
    // starts.
    if (child && stolen == 0) {
      // Somebody else reaps the first runtime: the loop's own question fails.
      stolen = child->id();
      ::waitpid(static_cast<pid_t>(stolen), nullptr, 0);
    }
    return child;
  };
  run_panel_loop(run.context);

  // After the waitpid in the hook the system no longer knows this child, so the loop's query fails
  // with ECHILD, which is 10 on Linux.
  std::string error = "cannot ask whether process " + std::to_string(stolen) +
                      " has ended: No child processes (os error 10)";
  auto err = run.console.err();
  // One line is for the failed query and one for giving up. The four ordinary exits go to the
  // other console stream.
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], "Error waiting for panel process: " + error);
  EXPECT_EQ(runtime.log_count("error waiting for panel process: " + error), 1);
  EXPECT_EQ(runtime.records("start").size(), 5u) << "the failed query is treated as an exit and restarts";
  EXPECT_EQ(run.snapshot().status, "failed");
}

TEST(PanelLoop, SelfStartIsRefusedAndNotRetried) {
  RuntimeFixture runtime({.mode = "exit"});
  // The packaged form only, and the launcher found is the shell's own file.
  std::filesystem::remove(std::filesystem::path(runtime.app_root()) / "operator_desktop.py");
  // With the source form gone, the search falls back to this file, and the host reports the same
  // path as the shell's own program. Starting it would launch the shell again from within itself.
  auto own = (std::filesystem::path(runtime.app_root()) / std::string(operator_runtime_exe_name())).string();
  std::filesystem::copy_file("/bin/true", own);
  Supervision run(runtime);
  run.context.options.host.current_exe_path = [own]() -> Result<std::string> { return own; };
  run_panel_loop(run.context);

  std::string text = "refusing to start current Tarnbo shell as panel runtime: " + own;
  EXPECT_EQ(run.console.err(), std::vector<std::string>{"Failed to start panel process: " + text});
  EXPECT_EQ(runtime.log_count("failed to start panel process: " + text), 1);
  auto state = run.snapshot();
  EXPECT_EQ(state.status, "failed");
  EXPECT_FALSE(state.child_pid.has_value());
  // No process ran, so there was no exit to count. A refused start ends the loop at once instead
  // of using up the five starts.
  EXPECT_EQ(state.restart_count, 0u);
}

TEST(RunSupervisor, WritesTheInitialHeartbeatThenPublishesTheState) {
  RuntimeFixture runtime({.mode = "cooperative"});
  DesktopRuntime panel = runtime.desktop_runtime();
  auto state = std::make_shared<SupervisorState>();
  panel.shell_exiting->store(true);  // nothing is started: only the heartbeat runs
  SupervisorOptions options;
  options.host = runtime.host();
  options.clock = runtime.parking_clock();
  run_supervisor(panel, state, options);
  // Read without waiting: the first heartbeat must be on disk before run_supervisor returns, not
  // at some later point in the background.
  auto heartbeat = read_heartbeat(runtime);
  ASSERT_TRUE(heartbeat.is_object());
  EXPECT_EQ(heartbeat["status"], "initializing");
  EXPECT_TRUE(heartbeat["child_pid"].is_null());
  EXPECT_EQ(heartbeat["pid"], static_cast<long>(::getpid()));
  EXPECT_EQ(heartbeat["app_root"], runtime.app_root());
}

TEST(RunSupervisor, KeepsSupervisingWhenTheHeartbeatCannotBeWritten) {
  RuntimeFixture runtime({.mode = "cooperative"});
  // A plain file at this path keeps the supervisor folder from being created, so each heartbeat
  // write fails.
  testing::write_file(runtime.user_data() + "/supervisor", "a file where the folder goes");
  ConsoleRecorder console;
  DesktopRuntime panel = runtime.desktop_runtime();
  auto state = std::make_shared<SupervisorState>();
  SupervisorOptions options;
  options.host = runtime.host();
  options.console = console.lines();
  options.clock = runtime.parking_clock();
  options.heartbeat_period = 50ms;
  run_supervisor(panel, state, options);
  EXPECT_TRUE(runtime.wait_for_starts(1));
  // Three lines cover the initial write and two periodic ones, which shows that a failure does not
  // end the heartbeat loop.
  ASSERT_TRUE(eventually([&] { return console.err().size() >= 3; }));
  auto err = console.err();
  EXPECT_TRUE(err[0].starts_with("Failed to write initial supervisor heartbeat: ")) << err[0];
  EXPECT_TRUE(err[1].starts_with("Failed to write supervisor heartbeat: ")) << err[1];
  EXPECT_TRUE(err[2].starts_with("Failed to write supervisor heartbeat: ")) << err[2];
  // Cleared up front: the marker folder is the file above, so stop by force.
  shutdown_managed_panel(panel, ShutdownOptions{ShutdownLimits{200ms, 50ms}, SupervisionClock::real()});
}

TEST(RuntimeDiscovery, SourceFormWinsAndThePackagedFormIsTheFallback) {
  RuntimeFixture runtime({.mode = "exit"});
  auto host = runtime.host();
  auto root = std::filesystem::path(runtime.app_root());
  auto exe = (root / std::string(operator_runtime_exe_name())).string();
  // Any executable will do as the packaged form, since the commands are only built here and never
  // started.
  std::filesystem::copy_file("/bin/true", exe);

  // One folder is taken through three states: both forms present, then only the packaged one, then
  // neither. Each removal shows what the search falls back to, and the working folder is the
  // application root in both successful cases.
  auto both = build_panel_command(runtime.app_root(), host);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->program, KORVEL_TEST_PYTHON);
  EXPECT_EQ(both->arguments, (std::vector<std::string>{(root / "operator_desktop.py").string(), "--daemon"}));
  EXPECT_EQ(both->working_dir, runtime.app_root());

  std::filesystem::remove(root / "operator_desktop.py");
  auto packaged = build_panel_command(runtime.app_root(), host);
  ASSERT_TRUE(packaged.has_value());
  EXPECT_EQ(packaged->program, exe);
  EXPECT_EQ(packaged->arguments, std::vector<std::string>{"--daemon"});
  EXPECT_EQ(packaged->working_dir, runtime.app_root());

  std::filesystem::remove(exe);
  auto none = build_panel_command(runtime.app_root(), host);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "operator runtime not found in " + runtime.app_root() +
                                      " (expected operator_desktop.py or KorvelOperator)");
}

TEST(RuntimeDiscovery, InterpreterChoice) {
  RuntimeFixture runtime({.mode = "exit"});
  auto venv_python = std::filesystem::path(runtime.app_root()) / ".venv" / "bin" / "python";
  // An interpreter planted in the world-writable temporary folder is never
  // taken, even when it is there.
  const std::filesystem::path planted = "/tmp/kv_venv311/bin/python";
  // The planted file is created, and later deleted, only if nothing was there before, so a folder
  // that belongs to someone else on the machine stays untouched.
  const bool plant = !std::filesystem::exists(planted);
  if (plant) {
    std::filesystem::create_directories(planted.parent_path());
    std::ofstream(planted) << "#!/bin/sh\n";
    std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
  }
  // The system's interpreter where there is one, else the name found
  // through the search path.
  const std::string last_resort = std::filesystem::is_regular_file("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  struct Row {
    std::optional<std::string> korvel_python;
    bool venv;
    std::string expected;
  };
  // KORVEL_PYTHON comes first, with spaces and tabs around it removed; if nothing is left, it
  // counts as unset. Next comes the .venv in the application root, then the last resort. The
  // configured path is expected back as given, whether or not such a file exists on the test
  // machine.
  const Row rows[] = {
      {"/opt/py/bin/python3", true, "/opt/py/bin/python3"},
      {"  /opt/py/bin/python3 \t", false, "/opt/py/bin/python3"},
      {" \t ", true, venv_python.string()},
      {"", false, last_resort},
      {std::nullopt, true, venv_python.string()},
      {std::nullopt, false, last_resort},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.korvel_python.value_or("(unset)") + (row.venv ? " with venv" : " without venv"));
    // The fixture and its folder are shared by the rows, so both the variable and the .venv are
    // reset each time. Otherwise a row without a venv would find the one from an earlier row.
    if (row.korvel_python) runtime.set_env("KORVEL_PYTHON", *row.korvel_python);
    else runtime.unset_env("KORVEL_PYTHON");
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(runtime.app_root()) / ".venv", ignored);
    // An empty file is enough, because the choice depends on the interpreter being present and
    // does not run it.
    if (row.venv) testing::write_file(venv_python.string(), "");
    EXPECT_EQ(choose_runtime_interpreter(runtime.app_root(), runtime.host()), row.expected);
  }
  if (plant) {
    std::error_code ignored;
    std::filesystem::remove_all("/tmp/kv_venv311", ignored);
  }
}

}  // namespace
}  // namespace korvel
