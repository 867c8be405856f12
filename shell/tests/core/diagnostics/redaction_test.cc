// The redaction against the table of cases the panel's tests run too
// (tests/diagnostics/redaction_cases.json, compiled in so the Windows tests
// under wine read the same table).
#include <gtest/gtest.h>

#include "korvel/diagnostics/redaction.h"
#include "korvel/json/json_documents.h"

namespace korvel::testing_data {
std::string_view redaction_cases_json();
}

namespace korvel {
namespace {

// A table that does not parse is recorded as a failure, and an empty object is returned because
// the failed result holds no value.
Json cases() {
  auto parsed = parse_json_text(testing_data::redaction_cases_json());
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : Json::object();
}

// Falls back to default rules after recording the failure, so the caller never reads a failed
// result.
RedactionRules rules() {
  auto loaded = built_in_redaction_rules();
  EXPECT_TRUE(loaded) << loaded.error().message;
  return loaded ? *loaded : RedactionRules{};
}

Settings secret_settings(const Json& table) {
  Settings out;
  for (const auto& [name, value] : table["secret_settings"].items()) out.emplace_back(name, value.get<std::string>());
  return out;
}

// The second argument is empty, so the values come from the table alone. The same list goes to the
// redactor and to survivors(), which keeps the search and the check in step.
std::vector<std::string> searched_values(const Json& table) {
  std::vector<std::string> values = secret_setting_values(secret_settings(table), {}, rules());
  for (const Json& token : table["marketplace_tokens"]) values.push_back(token.get<std::string>());
  return values;
}

// Every form of every searched secret value still in `text`.
std::vector<std::string> survivors(const std::string& text, const std::vector<std::string>& values) {
  std::vector<std::string> found;
  for (const std::string& value : values) {
    // A value below the minimum length may stay in the text, so finding one is not a failure.
    if (value.size() < rules().min_value_length) continue;
    for (const std::string& form : value_forms(value)) {
      if (text.find(form) != std::string::npos) found.push_back(form);
    }
  }
  return found;
}

// Two checks per case: the exact output, and that no form of a secret is left in it. The second
// also catches an expected text in the table that itself contains a secret.
TEST(Redaction, EveryCaseOfTheSharedTableGivesTheExpectedText) {
  const Json table = cases();
  const std::vector<std::string> values = searched_values(table);
  const Redactor redactor(rules(), values);
  // Without this floor an empty table would pass, since the loop would have nothing to check.
  ASSERT_GE(table["cases"].size(), 20u);
  for (const Json& item : table["cases"]) {
    const std::string name = item["name"].get<std::string>();
    const Redactor::Outcome outcome = redactor.redact(item["text"].get<std::string>());
    EXPECT_EQ(outcome.text, item["expected"].get<std::string>()) << name;
    EXPECT_EQ(survivors(outcome.text, values), std::vector<std::string>{}) << name;
  }
}

TEST(Redaction, TheFormsOfAValueAreThePanels) {
  for (const Json& item : cases()["value_forms"]) {
    // As a set, so neither the order nor a repeated form in the table matters.
    std::set<std::string> expected;
    for (const Json& form : item["forms"]) expected.insert(form.get<std::string>());
    EXPECT_EQ(value_forms(item["value"].get<std::string>()), expected) << item["value"];
  }
}

// Compares whole lists of name and value pairs, so a missing, extra or reordered setting fails as
// well as a wrong value.
TEST(Redaction, SettingsShowWhetherEachSecretWasSet) {
  const Json table = cases();
  const Redactor redactor(rules(), searched_values(table));
  const Settings shown = redacted_settings(parse_settings_entries(table["settings_file"].get<std::string>()), redactor);
  Settings expected;
  for (const auto& [name, value] : table["settings_expected"].items()) expected.emplace_back(name, value.get<std::string>());
  EXPECT_EQ(shown, expected);
}

// Letter case does not matter, as api_key shows. AI_MAX_TOKENS contains the word TOKEN and must
// still be shown, so a plain search for that word inside the name would be too broad.
TEST(Redaction, WhichSettingsAreSecrets) {
  const RedactionRules loaded = rules();
  for (std::string_view name : {"API_KEY", "api_key", "ADMIN_MASTER_KEY", "SHOP_API_KEY", "MY_DB_PASSWORD",
                                "OTHER_TOKEN", "COOKIES_STR"}) {
    EXPECT_TRUE(loaded.is_secret_setting(name)) << name;
  }
  for (std::string_view name : {"AI_MAX_TOKENS", "MODEL_NAME", "MODEL_BASE_URL", "LOGIN_LOCK_SECONDS"}) {
    EXPECT_FALSE(loaded.is_secret_setting(name)) << name;
  }
}

// Covers valid JSON without the needed keys, text that is not JSON, and a string where a list
// belongs. Quietly accepting any of them would leave secrets unrecognised.
TEST(Redaction, BrokenRulesAreAnErrorNotAnEmptyList) {
  EXPECT_FALSE(parse_redaction_rules("{}"));
  EXPECT_FALSE(parse_redaction_rules("not json"));
  EXPECT_FALSE(parse_redaction_rules(R"({"secret_settings": "API_KEY"})"));
}

TEST(Redaction, AValueAtTheEndOfTheTextAndUnterminatedQuotes) {
  const Redactor redactor(rules(), {"sk-trailing-1234"});
  EXPECT_EQ(redactor.redact("key sk-trailing-1234").text, "key <redacted>");
  // With nothing after the equals sign there is no value to hide, so no marker is added.
  EXPECT_EQ(redactor.redact("password=").text, "password=");
  // The quote is never closed, so the value ends at the line break and the next line is kept.
  EXPECT_EQ(redactor.redact("token: \"abc\ndef").text, "token: \"<redacted>\ndef");
  // The only closing brace is inside a string and does not end the object, so everything up to the
  // end of the text is replaced.
  EXPECT_EQ(redactor.redact("\"cookie\": {\"a\": \"}\"").text, "\"cookie\": <redacted>");
}

}  // namespace
}  // namespace korvel
