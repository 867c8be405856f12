/*
 * Checks the pure functions that turn request text into a document, derive file names from it,
 * extract a typed context and build the result document. The tests follow the path of a request:
 * text is parsed, the request id is read and judged usable in a file name, and the fields are
 * copied into a context. The result document then starts from the request again and gains status,
 * steps, error and times. No test here touches the disk or a clock; times are passed in as
 * numbers.
 */
#include "korvel/requests/claim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "requests/request_fixtures.h"

namespace korvel {
namespace {

using testing::Json;

// Byte-order marks are skipped only at the very start, so one after a space makes the text
// invalid, and a mark with nothing behind it counts as empty. Nesting is accepted up to 128 levels
// and refused at 129. Brackets inside a string do not count, as the case with 300 of them shows.
TEST(IpcRequest, ParsesOneJsonValueAfterAnyByteOrderMarks) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> parsed;  // compact form, or nothing for a parse failure
  } cases[] = {
      {"object", "{\"a\":1}", "{\"a\":1}"},
      {"white space around", " \r\n{\"a\":1}\n\t", "{\"a\":1}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
      {"several byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
      {"not an object", "[1,2]", "[1,2]"},
      {"keys keep document order", "{\"z\":1,\"a\":2}", "{\"z\":1,\"a\":2}"},
      {"repeated key keeps its place, takes the last value", "{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"truncated", "{\"request_id\":\"r1\",", std::nullopt},
      {"two values", "{} {}", std::nullopt},
      {"empty", "", std::nullopt},
      {"only a byte-order mark", "\xEF\xBB\xBF", std::nullopt},
      {"mark after white space", " \xEF\xBB\xBF{}", std::nullopt},
      {"comment", "{} // x", std::nullopt},
      {"number overflow", "1e400", std::nullopt},
      {"nesting at the limit", std::string(128, '[') + std::string(128, ']'),
       std::string(128, '[') + std::string(128, ']')},
      {"nesting beyond the limit", std::string(129, '[') + std::string(129, ']'), std::nullopt},
      {"brackets inside strings do not nest", "[\"" + std::string(300, '[') + "\"]",
       "[\"" + std::string(300, '[') + "\"]"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_request_text(c.text);
    if (c.parsed) {
      // Ends the test on an unexpected parse failure, because the next line dereferences the
      // result. The parser's message is added to the output only in that case.
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
      EXPECT_EQ(parsed->dump(), *c.parsed) << c.name;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.name;
      // EXPECT_FALSE does not stop the test, so this guard keeps error() from being called on a
      // result that holds a value.
      if (!parsed) {
        EXPECT_FALSE(parsed.error().empty()) << c.name;
      }
    }
  }
}

// A missing id, one that is not a string, and a request that is not an object give "unknown". An
// empty string is returned as it is, so callers can tell it from a missing id.
TEST(IpcRequest, RequestIdAndTheNamesItGives) {
  EXPECT_EQ(request_id_of(Json::parse(R"({"request_id":"r-1"})")), "r-1");
  EXPECT_EQ(request_id_of(Json::parse(R"({"request_id":""})")), "");
  EXPECT_EQ(request_id_of(Json::parse(R"({"request_id":7})")), "unknown");
  EXPECT_EQ(request_id_of(Json::parse(R"({})")), "unknown");
  EXPECT_EQ(request_id_of(Json::parse(R"(["request_id"])")), "unknown");

  // Dots alone do not make an id unusable: "..." passes while "." and ".." below do not. The empty
  // id passes as well, and it is left to other checks to refuse it.
  for (const std::string_view id : {"r1", "", "unknown", "中文", "a.b", "...", "a b"}) {
    EXPECT_TRUE(is_usable_request_id(id)) << id;
  }
  // These ids would change the path or the drive once placed in a file name, or contain a NUL. The
  // explicit length 3 keeps the NUL and the "b" behind it; without it the string would end after
  // "a".
  for (const std::string& id : {std::string("."), std::string(".."), std::string("a\\b"), std::string("a/b"),
                               std::string("C:x"), std::string("../x"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_usable_request_id(id)) << id;
  }
  EXPECT_EQ(processing_name_for("r1"), "switch_request.processing.r1.json");
  EXPECT_EQ(processing_name_for(""), "switch_request.processing..json");
}

// Seconds become milliseconds by cutting off the rest, not by rounding: 1718000000.1239 gives
// 1718000000123.9 and the name carries 1718000000123. Negative and NaN times give 0, and infinity
// is held at the largest 64-bit unsigned value, 2^64-1, so the name always consists of digits
// there.
TEST(IpcRequest, InvalidNameCarriesWholeMilliseconds) {
  const struct {
    double started_at;
    const char* name;
  } cases[] = {
      {1718000000.1239, "switch_request.processing.invalid.1718000000123.json"},
      {1718000000.0, "switch_request.processing.invalid.1718000000000.json"},
      {0.0009, "switch_request.processing.invalid.0.json"},
      {-5.0, "switch_request.processing.invalid.0.json"},
      {std::nan(""), "switch_request.processing.invalid.0.json"},
      {std::numeric_limits<double>::infinity(), "switch_request.processing.invalid.18446744073709551615.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(invalid_processing_name_for(c.started_at), c.name) << c.started_at;
}

// A text field of the wrong type becomes empty and the request id becomes "unknown". The panel pid
// is taken only from a JSON integer that fits a signed 64-bit number: -5 and both limits pass,
// while 12.0, 1e3 and 2^63 leave it unset. No case is an error at this stage; the pipeline judges
// the envelope later.
TEST(IpcRequest, ContextTakesTypedFieldsOnly) {
  const struct {
    const char* request;
    RequestContext expected;
  } cases[] = {
      {R"({"request_id":"r1","schema_version":"1.0.0","action":"get_status",
          "expected_runtime_root":"/ud","expected_panel_pid":4321})",
       {"r1", "1.0.0", "get_status", "/ud", 4321, "/app", "/ud"}},
      {R"({"request_id":"r2","schema_version":1,"action":["get_status"],
          "expected_runtime_root":null,"expected_panel_pid":-5})",
       {"r2", "", "", "", -5, "/app", "/ud"}},
      {R"({"expected_panel_pid":12.0})", {"unknown", "", "", "", std::nullopt, "/app", "/ud"}},
      {R"({"expected_panel_pid":"1234"})", {"unknown", "", "", "", std::nullopt, "/app", "/ud"}},
      {R"({"expected_panel_pid":null})", {"unknown", "", "", "", std::nullopt, "/app", "/ud"}},
      {R"({"expected_panel_pid":9223372036854775807})",
       {"unknown", "", "", "", std::numeric_limits<std::int64_t>::max(), "/app", "/ud"}},
      {R"({"expected_panel_pid":-9223372036854775808})",
       {"unknown", "", "", "", std::numeric_limits<std::int64_t>::min(), "/app", "/ud"}},
      {R"({"expected_panel_pid":9223372036854775808})", {"unknown", "", "", "", std::nullopt, "/app", "/ud"}},
      {R"({"expected_panel_pid":1e3})", {"unknown", "", "", "", std::nullopt, "/app", "/ud"}},
      {R"("get_status")", {"unknown", "", "", "", std::nullopt, "/app", "/ud"}},
  };
  for (const auto& c : cases) {
    // Both roots come from the caller and not from the request, which is why they are the same in
    // every expected context, even for a request that is only a string.
    const RequestContext context = build_request_context(Json::parse(c.request), "/app", "/ud");
    EXPECT_EQ(context.request_id, c.expected.request_id) << c.request;
    EXPECT_EQ(context.schema_version, c.expected.schema_version) << c.request;
    EXPECT_EQ(context.action, c.expected.action) << c.request;
    EXPECT_EQ(context.expected_runtime_root, c.expected.expected_runtime_root) << c.request;
    EXPECT_EQ(context.expected_panel_pid, c.expected.expected_panel_pid) << c.request;
    EXPECT_EQ(context.app_root, "/app");
    EXPECT_EQ(context.user_data_root, "/ud");
  }
}

// Keys already in the request keep their place and have their value replaced where needed; new
// keys go to the end. A request with "status":"pending" thus shows "failed" at the same position,
// while schema_version, absent there, follows behind it. An empty schema_version is still a string
// and stays, whereas the number 2 is replaced by the default.
TEST(IpcRequest, ResultDocumentKeepsRequestKeysAndSetsItsOwnInOrder) {
  const ExecutionResult failed{"failed", "Missing or empty action",
                               {{"validate_request", false, "Missing or empty action"},
                                {"write_result", true, "Wrote result to r1.json"}}};
  const ExecutionResult succeeded{"success", std::nullopt, {{"write_result", true, "Wrote result to r1.json"}}};
  const struct {
    const char* name;
    const char* request;
    // A reference to one of the two results above, which must therefore be declared before the
    // table and live as long as it does.
    const ExecutionResult& result;
    double started_at;
    const char* expected;
  } cases[] = {
      {"request keys keep their position; new keys appended",
       R"({"action":"x","payload":{"b":1,"a":2},"request_id":"r1","status":"pending"})", failed, 1718000000.5,
       R"({"action":"x","payload":{"b":1,"a":2},"request_id":"r1","status":"failed","schema_version":"1.0.0",
           "steps":[{"step":"validate_request","success":false,"detail":"Missing or empty action"},
                    {"step":"write_result","success":true,"detail":"Wrote result to r1.json"}],
           "error":"Missing or empty action","started_at":1718000000.5,"finished_at":1718000001.25})"},
      {"empty schema_version kept; non-string action becomes unknown",
       R"({"schema_version":"","request_id":"r1","action":5})", succeeded, 1718000000.5,
       R"({"schema_version":"","request_id":"r1","action":"unknown","status":"success",
           "steps":[{"step":"write_result","success":true,"detail":"Wrote result to r1.json"}],
           "error":null,"started_at":1718000000.5,"finished_at":1718000001.25})"},
      {"non-string schema_version replaced by the default in place",
       R"({"schema_version":2,"request_id":"r1","action":"get_status"})", succeeded, 1718000000.5,
       R"({"schema_version":"1.0.0","request_id":"r1","action":"get_status","status":"success",
           "steps":[{"step":"write_result","success":true,"detail":"Wrote result to r1.json"}],
           "error":null,"started_at":1718000000.5,"finished_at":1718000001.25})"},
      {"request that is not an object starts empty", R"([1,2])", succeeded, 1718000000.5,
       R"({"schema_version":"1.0.0","request_id":"r1","action":"unknown","status":"success",
           "steps":[{"step":"write_result","success":true,"detail":"Wrote result to r1.json"}],
           "error":null,"started_at":1718000000.5,"finished_at":1718000001.25})"},
      {"timestamp that is not finite becomes null", R"({"request_id":"r1"})", succeeded, std::nan(""),
       R"({"request_id":"r1","schema_version":"1.0.0","action":"unknown","status":"success",
           "steps":[{"step":"write_result","success":true,"detail":"Wrote result to r1.json"}],
           "error":null,"started_at":null,"finished_at":1718000001.25})"},
  };
  for (const auto& c : cases) {
    const Json document = build_result_document(Json::parse(c.request), "r1", c.result, c.started_at, 1718000001.25);
    // Parsing and dumping the expected text removes the line breaks used for layout. Comparing
    // text instead of values makes key order part of the check.
    EXPECT_EQ(document.dump(), Json::parse(c.expected).dump()) << c.name;
  }
}

TEST(IpcRequest, WriteResultStep) {
  EXPECT_EQ(write_result_step("abc"), (StepRecord{"write_result", true, "Wrote result to abc.json"}));
}

}  // namespace
}  // namespace korvel
