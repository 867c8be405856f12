/*
 * Pins the fixed request of the health probe and the rules for judging its answer, without opening
 * a connection. An answer is judged by its first 12 bytes, while the UTF-8 check covers all of it.
 */
#include "korvel/health/panel_health.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// The lines take 42, 22 and 19 bytes with their line ends, and the closing empty line adds 2,
// which makes 85.
TEST(HealthProbeRequest, IsTheEightyFiveByteRequestOfTheStartupHealthEndpoint) {
  EXPECT_EQ(kHealthProbeRequest.size(), 85u);
  EXPECT_EQ(kHealthProbeRequest,
            "GET /api/runtime/startup-health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nConnection: close\r\n\r\n");
}

// The version and status, such as HTTP/1.1 200, fill exactly 12 bytes, so 2000 passes as well. A
// refusal quotes the first line untrimmed, which is why leading and trailing spaces appear in the
// expected messages.
TEST(HealthAnswer, PassesOnlyUtf8AnswersOfTwelveBytesOrMoreWithStatus200) {
  struct Case {
    std::string answer;
    bool passes;
    const char* error;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true, ""},
      {"HTTP/1.0 200 OK\r\n\r\n", true, ""},
      {"HTTP/1.1 200", true, ""},  // exactly 12 bytes; nothing else is looked at
      {"HTTP/1.1 2000 whatever", true, ""},
      {"HTTP/1.1 200 OK\r\n\r\n已就绪", true, ""},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", false, "the answer is not 200: HTTP/1.1 503 Service Unavailable"},
      {"HTTP/1.1 20", false, "the answer is too short (11 bytes)"},
      {"", false, "the answer is too short (0 bytes)"},
      {"HTTP/2 200 \r\n\r\n", false, "the answer is not 200: HTTP/2 200 "},
      {"http/1.1 200 OK\r\n\r\n", false, "the answer is not 200: http/1.1 200 OK"},
      {" HTTP/1.1 200 OK\r\n\r\n", false, "the answer is not 200:  HTTP/1.1 200 OK"},
      {"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", false, "the answer is not UTF-8 text"},
      {"HTTP/1.1 200 OK\r\n\r\n\xe5\xb7", false, "the answer is not UTF-8 text"},  // cut inside a character
  };
  for (const auto& c : cases) {
    const Result<void> checked = check_health_answer(c.answer);
    EXPECT_EQ(checked.has_value(), c.passes) << c.answer;
    // The message is compared only when the check did fail, since a success has no error to read.
    if (!c.passes && !checked) EXPECT_EQ(checked.error().message, c.error);
  }
}

}  // namespace
}  // namespace korvel
