#pragma once
// Fixtures of the request-channel tests: a fresh folder tree per test with a
// user-data root and an application root, helpers that write the panel's
// documents into it, and JSON comparison that respects key order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvel/request_types.h"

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

inline void write_json(const std::filesystem::path& path, const Json& value) { write_file(path, value.dump()); }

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
