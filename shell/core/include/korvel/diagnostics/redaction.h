#pragma once
// Removing secrets from the texts of a diagnostics bundle. The rules are the
// panel's file panel/security/redaction_rules.json, compiled in, and the
// algorithm is the panel's (security/redaction.py) byte for byte: both sides
// run the cases of tests/diagnostics/redaction_cases.json.
//
// A text is redacted in three passes over its UTF-8 bytes (ASCII-only case
// folding):
//  1. every known secret value of at least `min_value_length` bytes, also in
//     its JSON-escaped and URL-encoded forms (value_forms), longest first;
//  2. the password of "scheme://user:password@host";
//  3. the value after a secret word (`key_words`) that is followed, past an
//     optional closing quote (", ' or \") and white space, by '=' or ':'
//     (the value on the next line only when quoted or bracketed, as in
//     pretty-printed JSON): a quoted string, a JSON object or array, the rest of the line for
//     `line_key_words`, else up to white space or one of ,;&"'<>)}].
// Each replaced value becomes the `redacted` marker; a value that already is
// a marker stays.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/result.h"

namespace korvel {

struct BundleLimits {
  std::uint64_t max_bundle_bytes = 0;
  std::uint64_t reserve_bytes = 0;
  std::uint64_t max_log_files = 0;
  std::uint64_t log_tail_bytes = 0;
  std::uint64_t max_state_file_bytes = 0;
  std::uint64_t max_action_results = 0;
};

struct RedactionRules {
  std::vector<std::string> secret_settings;  // upper case
  std::vector<std::string> key_words;        // lower case, longest first
  std::set<std::string> line_key_words;
  std::size_t min_value_length = 4;
  std::size_t max_quoted_value_bytes = 65536;
  std::string redacted;
  std::string secret_set;
  std::string secret_not_set;
  BundleLimits bundle;

  // Listed, or the name ends with a secret word (X_API_KEY yes, AI_MAX_TOKENS no).
  bool is_secret_setting(std::string_view name) const;
};

// The rules file's text as compiled into the shell.
std::string_view built_in_redaction_rules_text();
Result<RedactionRules> parse_redaction_rules(std::string_view json_text);
// The compiled-in rules (parsed once).
Result<RedactionRules> built_in_redaction_rules();

// The forms a secret value can take in other text: as it is, JSON-escaped
// (non-ASCII kept or as \uXXXX in either case, '/' plain or as \/), and
// percent-encoded (upper or lower case hex; '/' encoded or kept; space as
// %20 or '+').
std::set<std::string> value_forms(std::string_view value);

using Settings = std::vector<std::pair<std::string, std::string>>;

class Redactor {
 public:
  Redactor(RedactionRules rules, const std::vector<std::string>& secret_values);

  struct Outcome {
    std::string text;
    std::size_t redactions = 0;
  };
  Outcome redact(std::string_view text) const;

  const RedactionRules& rules() const { return rules_; }
  std::size_t values_searched() const { return values_searched_; }
  std::size_t short_values() const { return short_values_; }

 private:
  RedactionRules rules_;
  std::vector<std::string> forms_;  // longest first
  std::size_t values_searched_ = 0;
  std::size_t short_values_ = 0;
};

// The settings of a settings file (.env rules: see env_settings.h), in file
// order, the first line of a name winning.
Settings parse_settings_entries(std::string_view text);

// The values to search for: every secret setting's value from `settings`,
// then from `environment` (trimmed, and as written when that differs).
std::vector<std::string> secret_setting_values(const Settings& settings, const Settings& environment,
                                               const RedactionRules& rules);

// The settings with each secret replaced by the marker that says whether it
// was set, every other value redacted; listed secrets that are absent follow
// as not set.
Settings redacted_settings(const Settings& settings, const Redactor& redactor);

}  // namespace korvel
