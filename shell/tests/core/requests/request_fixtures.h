#pragma once
// Fixtures of the request-channel tests: a fresh folder tree per test with a
// user-data root and an application root, helpers that write the panel's
// documents into it, and JSON comparison that respects key order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/requests/types.h"

namespace korvel::testing {

using Json = nlohmann::ordered_json;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("korvel-ipc-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline void write_json_file(const std::filesystem::path& path, const Json& value) { write_file(path, value.dump()); }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// UTF-8 text of a platform path.
inline std::string text_of(const std::filesystem::path& path) {
  const auto utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// The text as it would appear inside a JSON string (quotes removed).
inline std::string json_escaped(std::string_view text) {
  const std::string quoted = Json(std::string(text)).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// Replaces every "{name}" placeholder with its value, JSON-escaped.
inline std::string fill(std::string text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{" + std::string(name) + "}";
    const std::string escaped = json_escaped(value);
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + escaped.size())) {
      text.replace(at, placeholder.size(), escaped);
    }
  }
  return text;
}

inline Json outcome_json(const ExecutionResult& result) {
  Json steps = Json::array();
  for (const StepRecord& step : result.steps) steps.push_back(step_record_to_json(step));
  Json outcome = Json::object();
  outcome["status"] = result.status;
  outcome["error"] = result.error ? Json(*result.error) : Json(nullptr);
  outcome["steps"] = std::move(steps);
  return outcome;
}

// Compares compact serialisations, so that key order counts and a failure
// shows both documents.
#define EXPECT_SAME_JSON(actual, expected_text) \
  EXPECT_EQ((actual).dump(), ::korvel::testing::Json::parse(expected_text).dump())

}  // namespace korvel::testing

namespace korvel::testing {

// A step record as the result file writes it.
inline Json step(std::string_view name, bool success, std::string_view detail) {
  Json record = Json::object();
  record["step"] = std::string(name);
  record["success"] = success;
  record["detail"] = std::string(detail);
  return record;
}

// An outcome document as outcome_json() writes it.
inline Json outcome(std::string_view status, std::optional<std::string> error, std::vector<Json> steps) {
  Json document = Json::object();
  document["status"] = std::string(status);
  document["error"] = error ? Json(*error) : Json(nullptr);
  document["steps"] = Json(std::move(steps));
  return document;
}

inline Json failed(std::vector<Json> steps) {
  const std::string message = steps.back()["detail"].get<std::string>();
  return outcome("failed", message, std::move(steps));
}

inline Json succeeded(std::vector<Json> steps) { return outcome("success", std::nullopt, std::move(steps)); }

// The steps every request that passes the pipeline starts with.
inline Json contract_passed() { return step("validate_request", true, "IPC message contract validation passed"); }
inline Json lock_passed() { return step("check_operation_lock", true, "Operation lock check passed"); }
inline Json bot_status(std::string_view status) {
  return step("check_bot_activity", true, "Bot activity status is " + std::string(status));
}
inline Json planned_release() {
  return step("planned_release", true, "Planned to release operation lock after execution");
}

}  // namespace korvel::testing

#include "korvel/requests/claim.h"
#include "korvel/paths/path_rules.h"
#include "korvel/requests/pipeline.h"

namespace korvel::testing {

// An application root and a user-data root in a fresh folder, the pipeline's
// environment (fixed clock, the bot's verdict chosen by the test), and
// helpers that write the panel's documents.
class RequestFixture {
 public:
  static constexpr double kNow = 1718000000.5;

  RequestFixture() : app_(text_of(folder_.path() / "app")), ud_(text_of(folder_.path() / "ud")) {
    std::filesystem::create_directories(folder_.path() / "app");
    std::filesystem::create_directories(folder_.path() / "ud");
  }

  const std::string& app() const { return app_; }
  const std::string& ud() const { return ud_; }
  // A path under the user-data root, written with the native separator.
  std::string ud_path(std::string_view relative) const { return under(ud_, relative); }
  std::string app_path(std::string_view relative) const { return under(app_, relative); }

  std::string bot = "idle";
  PathStyle style = kNativePathStyle;

  RequestEnvironment environment() const {
    return {style, [] { return kNow; }, [bot = bot](std::string_view) { return bot; }};
  }

  // An active lock for the action and id, expiring `seconds` after now.
  void write_lock(std::string_view action, std::string_view request_id, double seconds = 60) const {
    Json lock = Json::object();
    lock["status"] = "active";
    lock["action"] = std::string(action);
    lock["request_id"] = std::string(request_id);
    lock["expires_at"] = kNow + seconds;
    write_json_file(native(lock_path()), lock);
  }
  void write_lock_text(std::string_view text) const {
    write_file(native(lock_path()), text);
  }
  std::string lock_path() const { return ud_path("supervisor/operation_lock.json"); }

  // A request with a valid envelope for `action` (id "r1", expected root the
  // user-data root, panel pid 4321) and the given payload, if any.
  Json request(std::string_view action, std::optional<Json> payload = std::nullopt) const {
    Json request = Json::object();
    request["schema_version"] = "1.0.0";
    request["request_id"] = "r1";
    request["action"] = std::string(action);
    request["expected_runtime_root"] = ud_;
    request["expected_panel_pid"] = 4321;
    if (payload) request["payload"] = std::move(*payload);
    return request;
  }

  // Runs the request through the pipeline; the outcome as a document.
  Json run(const Json& request) const {
    const RequestContext context = build_request_context(request, app_, ud_);
    return outcome_json(execute_request_logic(context, request, environment()));
  }

  void write(std::string_view relative, std::string_view bytes) const {
    write_file(native(ud_path(relative)), bytes);
  }
  void write_json(std::string_view relative, const Json& value) const { write(relative, value.dump()); }

  static std::filesystem::path native(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
  }

 private:
  static std::string under(const std::string& root, std::string_view relative) {
    std::string text(relative);
    for (char& c : text) {
      if (c == '/') c = path_separator();
    }
    return join_path(root, text);
  }

  TempFolder folder_;
  std::string app_;
  std::string ud_;
};

}  // namespace korvel::testing
