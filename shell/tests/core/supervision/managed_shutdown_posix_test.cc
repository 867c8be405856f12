/*
 * Runs shutdown_managed_panel against real child processes that obey, ignore or never see the
 * shutdown marker. A shutdown raises the exiting flag, writes the marker file, looks at the child
 * at intervals until the limit passes, and then terminates a child that is still running. The slot
 * in DesktopRuntime is shared state, so a second shutdown has to wait for the first. Most tests
 * measure real time with a shortened limit; others use a fake clock to count the pauses without
 * waiting.
 */
#include "korvel/supervision/managed_shutdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime_fixture.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleRecorder;
using testing::FakeClock;
using testing::process_running;
using testing::read_file;
using testing::RuntimeFixture;

// The wording stays at 20 seconds even when a test passes a shorter limit, so the same line can be
// counted in each test.
constexpr const char* kForcedLine = "panel did not exit cooperatively within 20 seconds; forcing termination";

ShutdownOptions short_limit(const RuntimeFixture& runtime, std::chrono::milliseconds limit = 1500ms) {
  return ShutdownOptions{ShutdownLimits{limit, 100ms}, SupervisionClock::real()};
}

// The slot holding a freshly started runtime that has reached its main loop.
DesktopRuntime state_with_runtime(const RuntimeFixture& runtime) {
  // Waiting for the start record matters, because a runtime that is not in its main loop yet could
  // not react to the marker in the expected time. EXPECT is used since the ASSERT macros cannot
  // return from a function that yields a value.
  DesktopRuntime state = runtime.desktop_runtime();
  state.panel_process->child = std::make_shared<ChildProcess>(runtime.start_runtime());
  EXPECT_TRUE(runtime.wait_for_starts(1));
  return state;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ShutdownRequestPath, IsTheMarkerUnderTheSupervisorFolder) {
  EXPECT_EQ(shutdown_request_path("/home/u/.local/share/KorvelTendly"),
            "/home/u/.local/share/KorvelTendly/supervisor/shutdown_requested");
}

TEST(ManagedShutdown, EmptySlotReturnsAtOnceWithoutMarker) {
  RuntimeFixture runtime({.mode = "cooperative"});
  DesktopRuntime state = runtime.desktop_runtime();
  auto start = std::chrono::steady_clock::now();
  // An empty slot still counts as success and still raises the exiting flag, so a loop that is
  // about to start a runtime can notice the shutdown.
  EXPECT_TRUE(shutdown_managed_panel(state, short_limit(runtime)));
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_TRUE(state.shell_exiting->load());
  EXPECT_FALSE(std::filesystem::exists(runtime.marker()));
}

TEST(ManagedShutdown, RuntimeThatStopsThreeSecondsAfterTheMarker) {
  RuntimeFixture runtime({.mode = "cooperative", .exit_delay = 3});
  auto state = state_with_runtime(runtime);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutdown_managed_panel(state, short_limit(runtime, std::chrono::milliseconds(20s))));
  double took = seconds_since(start);
  // The runtime waits 3 seconds after the marker, so 2.9 leaves a little slack for timing. The
  // upper bound lies far below the 20 second limit, which shows that the wait ends with the child
  // and not with the limit.
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 5.0);

  auto stops = runtime.records("stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["marker"], "shutdown\n");
  EXPECT_EQ(stops[0]["signal"], false);
  EXPECT_EQ(runtime.log_count(kForcedLine), 0);
  EXPECT_FALSE(state.panel_process->child != nullptr);
  EXPECT_FALSE(std::filesystem::exists(runtime.marker())) << "the runtime deletes the marker it acted on";
}

TEST(ManagedShutdown, RuntimeIgnoringTheMarkerIsTerminatedAfterTheLimit) {
  RuntimeFixture runtime({.mode = "stubborn"});
  auto state = state_with_runtime(runtime);
  // The id is read beforehand because the slot need not hold the child after the shutdown.
  long pid = state.panel_process->child->id();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutdown_managed_panel(state, short_limit(runtime, 1500ms)));
  double took = seconds_since(start);
  EXPECT_GE(took, 1.5);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(runtime.log_count(kForcedLine), 1);
  EXPECT_FALSE(process_running(pid));
  EXPECT_EQ(read_file(runtime.marker()), "shutdown\n") << "a runtime that never acted leaves the marker";
}

TEST(ManagedShutdown, TheRealLimitIsTwentySecondsOfMonotonicTime) {
  RuntimeFixture runtime({.mode = "stubborn"});
  auto state = state_with_runtime(runtime);
  // This run really takes 20 seconds, since both the limit and the clock are the defaults.
  ShutdownOptions options;  // the product's own limits and clock
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutdown_managed_panel(state, options));
  double took = seconds_since(start);
  EXPECT_GE(took, 20.0);
  EXPECT_LT(took, 21.5);
  EXPECT_EQ(runtime.log_count(kForcedLine), 1);
}

TEST(ManagedShutdown, LooksEveryHundredMillisecondsForTwentySeconds) {
  RuntimeFixture runtime({.mode = "stubborn"});
  auto state = state_with_runtime(runtime);
  FakeClock fake;
  ShutdownOptions options{ShutdownLimits{}, fake.clock()};
  EXPECT_TRUE(shutdown_managed_panel(state, options));
  // A limit of 20 seconds divided by pauses of 100 ms gives 200 sleeps. The fake clock moves ahead
  // by each pause, so the child process is real but the waiting is not.
  EXPECT_EQ(fake.sleeps(), 200);
  EXPECT_EQ(fake.elapsed(), 20s);
  EXPECT_EQ(runtime.log_count(kForcedLine), 1);
}

TEST(ManagedShutdown, RuntimeThatHadAlreadyExitedStillGetsTheMarker) {
  RuntimeFixture runtime({.mode = "exit"});
  // This text has 31 bytes and the new marker has 9. If it is still there, a write that did not
  // cut the file would leave 22 old bytes behind the new ones.
  testing::write_file(runtime.marker(), "an older marker that is longer\n");
  DesktopRuntime state = runtime.desktop_runtime();
  state.panel_process->child = std::make_shared<ChildProcess>(runtime.start_runtime());
  // The outer result says whether the query worked, the inner optional whether the child has
  // ended. Both are needed before the shutdown may start, or the first look could still find it
  // running.
  ASSERT_TRUE(testing::eventually([&] {
    auto ended = state.panel_process->child->try_wait();
    return ended && ended->has_value();
  }));
  FakeClock fake;
  EXPECT_TRUE(shutdown_managed_panel(state, ShutdownOptions{ShutdownLimits{}, fake.clock()}));
  EXPECT_EQ(fake.sleeps(), 0) << "the first look sees the exit";
  EXPECT_EQ(read_file(runtime.marker()), "shutdown\n");
  EXPECT_EQ(runtime.log_count(kForcedLine), 0);
}

TEST(ManagedShutdown, WithoutAnApplicationRootNoMarkerIsWrittenAndTheRuntimeIsTerminated) {
  RuntimeFixture runtime({.mode = "cooperative"});
  auto state = state_with_runtime(runtime);
  // The marker is skipped when no application root is known, so even this cooperative runtime gets
  // no request and lives until the 800 ms limit.
  state.layout.app_root.clear();  // no operator runtime was found at start-up
  EXPECT_TRUE(shutdown_managed_panel(state, ShutdownOptions{ShutdownLimits{800ms, 100ms}, SupervisionClock::real()}));
  EXPECT_FALSE(std::filesystem::exists(runtime.marker()));
  EXPECT_TRUE(runtime.records("stop").empty()) << "the runtime was killed, it never saw a marker";
}

TEST(ManagedShutdown, SecondCallWaitsForTheFirstAndFindsTheSlotEmpty) {
  RuntimeFixture runtime({.mode = "cooperative", .exit_delay = 1});
  auto state = state_with_runtime(runtime);
  std::thread first(
      [&] { shutdown_managed_panel(state, short_limit(runtime, 10000ms)); });
  // The marker shows that the first call is already under way and has taken charge of the runtime;
  // starting the second call earlier could swap their roles.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(runtime.marker()); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutdown_managed_panel(state, short_limit(runtime)));
  // The runtime stops one second after the marker. The bound of 0.7 allows for the time between
  // the marker appearing and the start of the measurement.
  EXPECT_GE(seconds_since(start), 0.7) << "the second call did not wait for the first one's runtime to stop";
  first.join();
  EXPECT_EQ(runtime.records("stop").size(), 1u);
}

}  // namespace
}  // namespace korvel
