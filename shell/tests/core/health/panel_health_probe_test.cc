// The health probe against real TCP servers on 127.0.0.1, and the heartbeat
// verdict read from real files. The refused connection, whose text is the
// system's own, is in panel_health_posix_test.cc and panel_health_win32_test.cc.
#include <gtest/gtest.h>

#include <chrono>

#include "korvel/health/panel_health.h"
#include "korvel/state/state_files.h"
#include "loopback_server.h"
#include "test_support.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::ServerReply;

TcpEndpoint local(std::uint16_t port) { return {"127.0.0.1", port}; }

// The verdict covers the whole answer, not just its status line: one bad byte after 100,000 good
// ones must still fail the probe. Each case starts its own server, so requests from one case
// cannot be counted in another.
TEST(HealthProbe, SendsTheProbeAndJudgesTheWholeAnswer) {
  struct Case {
    std::string answer;
    bool passes;
  };
  const std::string big_body(100000, 'x');
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ready\":true}", true},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\n\r\n" + big_body, true},  // read until the panel closes, over many reads
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 20", false},
      {"HTTP/2 200\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\n" + big_body + "\xc3", false},  // not UTF-8 at the very end
      {"", false},  // closed without a word
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](int) { return ServerReply::answer(c.answer); });
    // Only the first 40 characters go into the message, as some answers are 100,000 bytes long.
    EXPECT_EQ(probe_panel_health(local(server.port())).has_value(), c.passes) << c.answer.substr(0, 40);
    // Exactly one request also means that a bad answer is not retried. ASSERT stops here if there
    // is none, before the list is indexed.
    ASSERT_EQ(server.requests().size(), 1u);
    // The Host line names port 8765 whatever port the server was given, because the request is a
    // constant.
    EXPECT_EQ(server.requests()[0], kHealthProbeRequest);
  }
}

// The server stays silent, so only the probe's own timeout can end the call. The steady clock
// keeps changes of the system time out of the measurement.
TEST(HealthProbe, SilentPanelFailsAfterTheRealReadTimeout) {
  LoopbackServer server([](int) { return ServerReply::silence(); });
  const auto started = std::chrono::steady_clock::now();
  const Result<void> probe = probe_panel_health(local(server.port()));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message, "cannot read from 127.0.0.1:" + std::to_string(server.port()) +
                                       ": timed out after 800 ms");
  // 10 ms below the timeout allows for coarse timers, and the upper bound of 3 s leaves room for a
  // slow machine.
  EXPECT_GE(waited, 790ms);
  EXPECT_LT(waited, 3s);
}

// Host names are not looked up, not even localhost; the address has to be dotted IPv4.
TEST(HealthProbe, InvalidAddressIsAnError) {
  const Result<void> probe = probe_panel_health({"localhost", 8765});
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message, "invalid IPv4 address 'localhost'");
}

// Anything that cannot be read as an object with exactly this status counts as not failed, even
// when the word appears in it. The byte-order mark that the tray's panel document may carry is not
// accepted here.
TEST(HeartbeatVerdict, OnlyAnObjectWithStatusFailedCounts) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    bool failed;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, false},
      {"failed", R"({"pid":1,"child_pid":null,"role":"supervisor","status":"failed","error":"x"})", true},
      {"running", R"({"pid":1,"status":"running"})", false},
      {"initializing", R"({"status":"initializing"})", false},
      {"status in other letter case", R"({"status":"FAILED"})", false},
      {"status not a string", R"({"status":["failed"]})", false},
      {"no status", R"({"role":"supervisor"})", false},
      {"array", R"(["failed"])", false},
      {"a bare string", R"("failed")", false},
      {"invalid JSON", R"({"status":"failed")", false},
      {"empty file", "", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"status\":\"failed\"}", false},
      {"not UTF-8", "{\"status\":\"failed\",\"x\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    // A new root for each case, so the missing-file case finds no heartbeat from another one.
    testing::ScratchDir root;
    if (c.content) testing::write_file(supervisor_heartbeat_path(root.path()), *c.content);
    EXPECT_EQ(heartbeat_reports_failed(root.path()), c.failed) << c.name;
  }
}

// Goes through the real writers, so writer and reader must agree on path and format. The second
// write replaces the first, and the verdict follows the latest status.
TEST(HeartbeatVerdict, TheShellsOwnFailedHeartbeatCounts) {
  testing::ScratchDir root;
  ASSERT_TRUE(write_supervisor_startup_failure(root.path(), "operator runtime not found"));
  EXPECT_TRUE(heartbeat_reports_failed(root.path()));
  ASSERT_TRUE(write_supervisor_heartbeat(root.path(), "/opt/app", std::nullopt, "running"));
  EXPECT_FALSE(heartbeat_reports_failed(root.path()));
}

}  // namespace
}  // namespace korvel
