/*
 * Pins the exact bytes of the compact JSON writer for containers, strings and doubles, then checks
 * that written doubles survive being parsed again. The table tests compare whole output texts, so
 * a change in spacing, escaping or number form shows up here.
 */
#include "korvel/json/json_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace korvel {
namespace {

TEST(JsonIo, WritesCompactlyInInsertionOrder) {
  Json doc = Json::object();
  // Not in alphabetical order on purpose: a container that sorted its keys would write alpha
  // first.
  doc["zeta"] = 1;
  doc["alpha"] = Json::array({true, false, nullptr});
  doc["mid"] = Json::object({{"b", -2}, {"a", "x"}});
  // 2^64 - 1 does not fit a signed 64-bit integer or a double exactly, so it shows that unsigned
  // values keep their own path.
  doc["u"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(to_compact_json(doc),
            R"({"zeta":1,"alpha":[true,false,null],"mid":{"b":-2,"a":"x"},"u":18446744073709551615})");
  EXPECT_EQ(to_compact_json(Json::object()), "{}");
  EXPECT_EQ(to_compact_json(Json::array()), "[]");
}

TEST(JsonIo, WritesStrings) {
  struct Case {
    std::string value, json;
  };
  // The explicit length 3 keeps the trailing NUL, which a plain literal would lose. An invalid
  // UTF-8 byte does not make the write fail; it becomes U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"用户数据", "\"用户数据\""},
      {R"(C:\Users\me)", R"("C:\\Users\\me")"},
      {"quote\"", R"("quote\"")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f/", "\"\x7f/\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(to_compact_json(Json(c.value)), c.json);
  }
}

TEST(JsonIo, WritesDoublesInShortestRoundTripForm) {
  struct Case {
    double value;
    std::string json;
  };
  // Whole values keep ".0", so they read back as doubles and not as integers. JSON has no form for
  // NaN or the infinities, so these become null.
  const std::vector<Case> cases = {
      {0.1, "0.1"},
      {1718000000.123456, "1718000000.123456"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(to_compact_json(Json(c.value)), c.json);
  }
}

TEST(JsonIo, DoublesReadBackToTheSameValue) {
  // The fixed seed gives the same values in every run, so a failure can be repeated.
  std::mt19937_64 random(42);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double value;
    // Random bit patterns reach the whole range of exponents, including very small and very large
    // values. Patterns that are NaN or infinite are skipped, as they are written as null.
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = to_compact_json(Json(value));
    const double back = Json::parse(text).get<double>();
    // Compares bits because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
  }
}

}  // namespace
}  // namespace korvel
