// A refused probe carries the system's own text.
#include <gtest/gtest.h>

#include "korvel/health/panel_health.h"
#include "loopback_server.h"

namespace korvel {
namespace {

TEST(HealthProbe, RefusedConnectionFailsWithTheSystemText) {
  const Result<void> probe = probe_panel_health({"127.0.0.1", testing::unused_loopback_port()});
  ASSERT_FALSE(probe);
  EXPECT_NE(probe.error().message.find("cannot connect to 127.0.0.1:"), std::string::npos) << probe.error().message;
  EXPECT_EQ(probe.error().os_code, 10061) << probe.error().message;  // WSAECONNREFUSED
}

}  // namespace
}  // namespace korvel
