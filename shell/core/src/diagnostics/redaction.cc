/*
 * Removes secrets from text and settings before they are shown. A JSON rules document is parsed
 * into RedactionRules, which supply the key words, limits and markers for everything else here. A
 * Redactor expands known secret values into their encoded spellings once, when built; redact then
 * makes three passes over a text: known values, passwords in addresses, and values that follow a
 * secret word. The settings functions parse NAME=value text, collect secret values in the list
 * shape the Redactor takes, and produce a listing that tells only whether a secret is set.
 */
#include "korvel/diagnostics/redaction.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "korvel/json/json_documents.h"
#include "korvel/json/json_io.h"
#include "korvel/platform/host_env.h"

namespace korvel {

namespace diagnostics_data {
std::string_view redaction_rules_json();  // generated from panel/security/redaction_rules.json
}

std::string_view built_in_redaction_rules_text() { return diagnostics_data::redaction_rules_json(); }

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n";
constexpr std::string_view kUnquotedEnd = " \t\r\n,;&\"'<>)}]";
constexpr std::string_view kUrlUserinfoEnd = "/?#@ \t\r\n\"'<>";

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Changes A to Z only and keeps every other byte, so the result has the same length as the input.
// redact depends on this: offsets found in the lowered copy are used on the original text.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

Result<std::vector<std::string>> string_list(const Json& document, const char* key) {
  auto found = document.find(key);
  if (found == document.end() || !found->is_array()) return fail(std::string("redaction rules: no list ") + key);
  std::vector<std::string> out;
  for (const Json& item : *found) {
    if (!item.is_string()) return fail(std::string("redaction rules: ") + key + " holds a non-text item");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Negative numbers and fractions fail the unsigned test, and so does 5.0, which JSON parsing
// stores as a floating-point number.
Result<std::uint64_t> whole_number(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) {
    return fail(std::string("redaction rules: ") + key + " is not a whole number");
  }
  return found->get<std::uint64_t>();
}

Result<std::string> text_field(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return fail(std::string("redaction rules: no text ") + key);
  return found->get<std::string>();
}

// Decodes one code point of valid UTF-8 at `i`, advancing it; an ill-formed
// byte comes back as itself.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // The high bits of the lead byte give the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4.
  // Anything else, or a sequence cut off by the end of the text, counts as one byte, so the caller
  // moves forward on every call.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (i + length > text.size()) length = 1;
  std::uint32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  // Each following byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (byte(i + k) & 0x3F);
  i += length;
  return code;
}

std::string hex4(std::uint32_t value, bool upper) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, upper ? "\\u%04X" : "\\u%04x", static_cast<unsigned>(value));
  return buffer;
}

// Writes the value as it would stand inside a JSON string, without the outer quotes. Serializers
// differ in whether they escape non-ASCII characters and in the case of hex digits, so value_forms
// calls this with several settings.
std::string json_escaped(std::string_view value, bool ascii_only, bool upper_hex) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t start = i;
    const std::uint32_t code = next_code_point(value, i);
    switch (code) {
      // Inside this switch, continue goes on with the while loop, so a character with a short
      // escape skips the general handling below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (code < 0x20 || (ascii_only && code > 0x7E)) {
      if (code > 0xFFFF) {
        // Code points above 0xFFFF need a surrogate pair. For U+1F600 the rest is 0xF600, which
        // gives D800 + 3D = D83D and DC00 + 200 = DE00.
        const std::uint32_t rest = code - 0x10000;
        out += hex4(0xD800 + (rest >> 10), upper_hex);
        out += hex4(0xDC00 + (rest & 0x3FF), upper_hex);
      } else {
        out += hex4(code, upper_hex);
      }
    } else {
      // Copies the original bytes instead of encoding the code point again, so ill-formed input
      // passes through unchanged.
      out.append(value.substr(start, i - start));
    }
  }
  return out;
}

std::string replaced_slashes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '/') out += "\\/";
    else out += c;
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works on bytes, so a UTF-8 character becomes one %XX group per byte. The flags cover the common
// variants: slashes kept as in paths, a space as + as in form data, and either case of hex digits.
std::string percent_encoded(std::string_view value, bool keep_slash, bool space_as_plus, bool upper) {
  std::string out;
  for (char raw : value) {
    const auto c = static_cast<unsigned char>(raw);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += raw;
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, upper ? "%%%02X" : "%%%02x", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  return out;
}

std::size_t line_end(std::string_view data, std::size_t index) {
  std::size_t end = data.find('\n', index);
  if (end == std::string_view::npos) end = data.size();
  // Leaves the \r of a Windows line ending outside the line, so it is not taken as part of a
  // value.
  if (end > index && data[end - 1] == '\r') --end;
  return end;
}

// Where the string that starts at `index` ends: its closing quote, else the
// end of the line.
std::size_t closing_quote(std::string_view data, std::size_t index, std::size_t limit, bool escapes) {
  // The opening quote is read from just before `index`, so `index` must be at least 1. Only the
  // same kind of quote closes the string.
  const char quote = data[index - 1];
  const std::size_t stop = std::min(data.size(), index + limit);
  while (index < stop) {
    const char c = data[index];
    if (escapes && c == '\\') {
      index += 2;
      continue;
    }
    if (c == quote) return index;
    if (c == '\n') return index > 0 && data[index - 1] == '\r' ? index - 1 : index;
    ++index;
  }
  // Skipping an escape moves two bytes and can step past the end after a trailing backslash; the
  // min brings the result back into the data.
  return std::min(index, data.size());
}

// One past the bracket closing the one at `index`, or npos when it does not
// close within `limit` bytes.
std::size_t closing_bracket(std::string_view data, std::size_t index, std::size_t limit) {
  // Braces and brackets share one depth count, and those inside double-quoted strings are ignored:
  // for {"a":"}"} from index 0 the result is 9, not 7. `index` must be on the opening bracket, or
  // the count does not start from one.
  long depth = 0;
  bool in_string = false;
  const std::size_t stop = std::min(data.size(), index + limit);
  while (index < stop) {
    const char c = data[index];
    if (in_string) {
      if (c == '\\') {
        index += 2;
        continue;
      }
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return index + 1;
    }
    ++index;
  }
  return std::string_view::npos;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Finds the value belonging to a key that ends just before `index`, and returns its half-open
// range without surrounding quotes. For `token": "abc"` the range covers abc. It returns nothing
// when no = or : follows or the value is empty, and the caller then goes on searching behind the
// word.
std::optional<Span> value_span(std::string_view data, std::size_t index, bool whole_line, std::size_t limit) {
  const std::size_t size = data.size();
  // An escaped quote means JSON text embedded in another JSON string, as in \"token\":\"abc\". The
  // key's closing quote is skipped in either style.
  if (data.substr(index, 2) == "\\\"") {
    index += 2;
  } else if (index < size && (data[index] == '"' || data[index] == '\'')) {
    index += 1;
  }
  while (index < size && in(kWhiteSpace, data[index])) ++index;
  // The separator must follow the word directly, apart from a quote and white space. With the word
  // token, `token=5` matches but `token_count=5` does not.
  if (index >= size || (data[index] != '=' && data[index] != ':')) return std::nullopt;
  ++index;
  while (index < size && (data[index] == ' ' || data[index] == '\t')) ++index;
  if (index < size && (data[index] == '\r' || data[index] == '\n')) {
    // a value on the next line only when it is quoted or bracketed (pretty-printed JSON)
    while (index < size && in(kWhiteSpace, data[index])) ++index;
    if (index >= size || !(in("\"'{[", data[index]) || data.substr(index, 2) == "\\\"")) return std::nullopt;
  }
  if (index >= size) return std::nullopt;
  const std::size_t end_of_line = line_end(data, index);
  if (data.substr(index, 2) == "\\\"") {
    const std::size_t from = index + 2;
    const std::size_t window = std::min(limit, size - from);
    // The value opened with an escaped quote, so it runs to the next escaped quote; if none lies
    // within the limit, it runs to the end of the line.
    const std::size_t close = data.substr(from, window).find("\\\"");
    const std::size_t end = close != std::string_view::npos ? from + close : end_of_line;
    if (end > from) return Span{from, end};
    return std::nullopt;
  }
  const char opening = data[index];
  if (opening == '"' || opening == '\'') {
    // Backslash escapes count only in double quotes; in single quotes a backslash is an ordinary
    // character.
    const std::size_t end = closing_quote(data, index + 1, limit, opening == '"');
    if (end > index + 1) return Span{index + 1, end};
    return std::nullopt;
  }
  if (opening == '{' || opening == '[') {
    const std::size_t end = closing_bracket(data, index, limit);
    // An object or list is covered whole, brackets included, so nested values go with it. One that
    // does not close within the limit is covered to the end of the line.
    return Span{index, end != std::string_view::npos ? end : end_of_line};
  }
  // For line words the value may hold spaces and commas, so it takes the rest of the line apart
  // from trailing blanks. For other words it stops at the first byte in kUnquotedEnd:
  // `token=abc&x=1` yields abc.
  if (whole_line) {
    std::size_t end = end_of_line;
    while (end > index && (data[end - 1] == ' ' || data[end - 1] == '\t')) --end;
    if (end > index) return Span{index, end};
    return std::nullopt;
  }
  std::size_t end = index;
  while (end < size && !in(kUnquotedEnd, data[end])) ++end;
  if (end > index) return Span{index, end};
  return std::nullopt;
}

}  // namespace

// A name is secret when it is listed or when it ends with a key word, in either case ignoring
// ASCII case. With the word token, MY_TOKEN is secret and TOKEN_COUNT is not, unless listed.
bool RedactionRules::is_secret_setting(std::string_view name) const {
  const std::string upper = ascii_upper(name);
  if (std::find(secret_settings.begin(), secret_settings.end(), upper) != secret_settings.end()) return true;
  const std::string lowered = ascii_lower(name);
  return std::any_of(key_words.begin(), key_words.end(),
                     [&](const std::string& word) { return ends_with(lowered, word); });
}

// Fails on the first missing or mistyped entry instead of filling in a default, so a returned rule
// set has every field read from the document. Names are stored in upper case and words in lower
// case, which is the form the lookups compare against.
Result<RedactionRules> parse_redaction_rules(std::string_view json_text) {
  auto document = parse_json_text(json_text);
  if (!document || !document->is_object()) return fail("redaction rules: not a JSON object");
  RedactionRules rules;
  auto settings = string_list(*document, "secret_settings");
  auto words = string_list(*document, "secret_key_words");
  auto line_words = string_list(*document, "line_key_words");
  if (!settings) return std::unexpected(settings.error());
  if (!words) return std::unexpected(words.error());
  if (!line_words) return std::unexpected(line_words.error());
  for (const std::string& name : *settings) rules.secret_settings.push_back(ascii_upper(name));
  std::set<std::string> all_words;
  for (const std::string& word : *words) all_words.insert(ascii_lower(word));
  // Listed setting names also serve as key words, so NAME=value is caught inside free text too.
  // The set drops duplicates.
  for (const std::string& name : rules.secret_settings) all_words.insert(ascii_lower(name));
  rules.key_words.assign(all_words.begin(), all_words.end());
  // Longest first: redact settles a tie at one position in favour of the earlier word, so the
  // longer word must come before any word it starts with.
  std::stable_sort(rules.key_words.begin(), rules.key_words.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& word : *line_words) rules.line_key_words.insert(ascii_lower(word));
  auto min_length = whole_number(*document, "min_value_length");
  auto max_quoted = whole_number(*document, "max_quoted_value_bytes");
  if (!min_length) return std::unexpected(min_length.error());
  if (!max_quoted) return std::unexpected(max_quoted.error());
  rules.min_value_length = *min_length;
  rules.max_quoted_value_bytes = *max_quoted;
  auto markers = document->find("markers");
  auto bundle = document->find("bundle");
  if (markers == document->end() || !markers->is_object()) return fail("redaction rules: no markers");
  if (bundle == document->end() || !bundle->is_object()) return fail("redaction rules: no bundle limits");
  auto redacted = text_field(*markers, "redacted");
  auto set = text_field(*markers, "set");
  auto not_set = text_field(*markers, "not_set");
  if (!redacted || !set || !not_set) return fail("redaction rules: a marker is missing");
  rules.redacted = *redacted;
  rules.secret_set = *set;
  rules.secret_not_set = *not_set;
  // Targets and names are paired by position, so an added limit must go into both arrays at the
  // same place.
  std::uint64_t* limits[] = {&rules.bundle.max_bundle_bytes, &rules.bundle.reserve_bytes,
                             &rules.bundle.max_log_files, &rules.bundle.log_tail_bytes,
                             &rules.bundle.max_state_file_bytes, &rules.bundle.max_action_results};
  const char* names[] = {"max_bundle_bytes", "reserve_bytes", "max_log_files",
                         "log_tail_bytes", "max_state_file_bytes", "max_action_results"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto value = whole_number(*bundle, names[i]);
    if (!value) return std::unexpected(value.error());
    *limits[i] = *value;
  }
  // Keeps the maximum minus the reserve above zero; these are unsigned numbers, so a larger
  // reserve would wrap around.
  if (rules.bundle.reserve_bytes >= rules.bundle.max_bundle_bytes) return fail("redaction rules: reserve too large");
  return rules;
}

// Parsed once, on the first call; later calls get a copy of the same result, including a failure.
Result<RedactionRules> built_in_redaction_rules() {
  static const Result<RedactionRules> parsed = parse_redaction_rules(built_in_redaction_rules_text());
  return parsed;
}

// Lists the spellings under which a value may turn up in logs, JSON or addresses. For `a/b c`
// these include `a\/b c`, `a%2Fb%20c`, `a/b%20c` and `a%2Fb+c`. The set merges spellings that come
// out equal, so a plain alphanumeric value has a single form.
std::set<std::string> value_forms(std::string_view value) {
  std::set<std::string> forms{std::string(value)};
  for (bool ascii_only : {false, true}) {
    const std::string escaped = json_escaped(value, ascii_only, false);
    forms.insert(escaped);
    forms.insert(replaced_slashes(escaped));
    if (ascii_only) forms.insert(json_escaped(value, true, true));
  }
  for (bool upper : {true, false}) {
    forms.insert(percent_encoded(value, false, false, upper));
    forms.insert(percent_encoded(value, true, false, upper));
    forms.insert(percent_encoded(value, false, true, upper));
  }
  return forms;
}

Redactor::Redactor(RedactionRules rules, const std::vector<std::string>& secret_values) : rules_(std::move(rules)) {
  std::set<std::string> forms;
  std::set<std::string> searched;
  for (const std::string& value : secret_values) {
    // An empty value must never become a form: it would match everywhere with no length, and the
    // replacement loop in redact would not advance.
    if (value.empty()) continue;
    // Replacing very short values would mark unrelated text all over, so they are only counted.
    if (value.size() < rules_.min_value_length) {
      ++short_values_;
      continue;
    }
    searched.insert(value);
    forms.merge(value_forms(value));
  }
  values_searched_ = searched.size();
  forms_.assign(forms.begin(), forms.end());  // sorted by bytes
  // Longest first, so that a value containing another is replaced whole. With abcd and abcdef both
  // secret, replacing abcd first would leave ef visible.
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

Redactor::Outcome Redactor::redact(std::string_view text) const {
  Outcome outcome;
  std::string data(text);
  const std::string& marker = rules_.redacted;

  // 1. Known values in every form.
  for (const std::string& form : forms_) {
    std::size_t at = data.find(form);
    if (at == std::string::npos) continue;
    std::string out;
    std::size_t last = 0;
    while (at != std::string::npos) {
      out.append(data, last, at - last);
      out += marker;
      ++outcome.redactions;
      last = at + form.size();
      at = data.find(form, last);
    }
    out.append(data, last, std::string::npos);
    data = std::move(out);
  }

  // 2. Passwords in addresses.
  {
    std::string out;
    std::size_t last = 0;
    std::size_t position = data.find("://");
    while (position != std::string::npos) {
      std::size_t index = position + 3;
      std::size_t colon = std::string::npos;
      while (index < data.size() && !in(kUrlUserinfoEnd, data[index])) {
        if (data[index] == ':' && colon == std::string::npos) colon = index;
        ++index;
      }
      if (index < data.size() && data[index] == '@' && colon != std::string::npos && index > colon + 1) {
        out.append(data, last, colon + 1 - last);
        out += marker;
        // Copying resumes at the @, which keeps the user name and host readable.
        last = index;
        ++outcome.redactions;
      }
      position = data.find("://", index);
    }
    out.append(data, last, std::string::npos);
    data = std::move(out);
  }

  // 3. Values after secret words: the leftmost word, the longest at one place.
  {
    const std::string lowered = ascii_lower(data);
    const std::size_t npos = std::string::npos;
    // Caches the next hit of each word, so a word is searched again only when its hit falls behind
    // `position`. A word with no further hit stays at npos and costs no more searches.
    std::vector<std::size_t> next(rules_.key_words.size(), 0);
    std::vector<bool> stale(rules_.key_words.size(), true);
    std::string out;
    std::size_t last = 0;
    std::size_t position = 0;
    for (;;) {
      std::size_t best = npos;
      std::size_t best_word = 0;
      for (std::size_t w = 0; w < rules_.key_words.size(); ++w) {
        if (stale[w] || (next[w] != npos && next[w] < position)) {
          next[w] = lowered.find(rules_.key_words[w], position);
          stale[w] = false;
        }
        // The strict comparison keeps the earlier word on a tie, which is the longest one.
        if (next[w] != npos && (best == npos || next[w] < best)) {
          best = next[w];
          best_word = w;
        }
      }
      if (best == npos) break;
      const std::string& word = rules_.key_words[best_word];
      const std::size_t word_end = best + word.size();
      const auto span = value_span(data, word_end, rules_.line_key_words.contains(word), rules_.max_quoted_value_bytes);
      // Nothing is copied here: `last` stays put, so the skipped text goes out with the next
      // piece.
      if (!span) {
        position = word_end;
        continue;
      }
      const std::string_view value = std::string_view(data).substr(span->begin, span->end - span->begin);
      // A value that is already a marker stays and is not counted again, so earlier passes and the
      // set or not-set texts are kept.
      if (value != rules_.redacted && value != rules_.secret_set && value != rules_.secret_not_set) {
        out.append(data, last, span->begin - last);
        out += marker;
        last = span->end;
        ++outcome.redactions;
      }
      // Continues behind the value, even an unchanged one. Searching inside it could yield a span
      // that begins before `last`, and the length passed to append would wrap around.
      position = std::max(span->end, word_end);
    }
    out.append(data, last, npos);
    data = std::move(out);
  }
  outcome.text = std::move(data);
  return outcome;
}

// Reads NAME=value lines, skipping blank lines, # comments and lines without = or a name. The
// first entry for a name wins. The split is at the first =, so `A="b=c"` gives A the value b=c.
Settings parse_settings_entries(std::string_view text) {
  Settings entries;
  std::size_t start = 0;
  // The last line sets `start` to one past the size, which ends the loop even when the text has no
  // final newline.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = trim_white_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = trim_white_space(std::string_view(line).substr(0, equals));
    std::string value = trim_white_space(std::string_view(line).substr(equals + 1));
    // Strips every leading and trailing double quote, then the same for single quotes. `"'x'"`
    // therefore becomes x, while `'"x"'` keeps its inner double quotes. A value made only of
    // quotes becomes empty.
    for (char quote : {'"', '\''}) {
      const std::size_t first = value.find_first_not_of(quote);
      if (first == std::string::npos) {
        value.clear();
        continue;
      }
      value = value.substr(first, value.find_last_not_of(quote) - first + 1);
    }
    if (name.empty()) continue;
    const bool seen = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == name; });
    if (!seen) entries.emplace_back(name, std::move(value));
  }
  return entries;
}

std::vector<std::string> secret_setting_values(const Settings& settings, const Settings& environment,
                                               const RedactionRules& rules) {
  std::vector<std::string> found;
  for (const Settings* source : {&settings, &environment}) {
    for (const auto& [name, value] : *source) {
      if (!rules.is_secret_setting(name)) continue;
      const std::string trimmed = trim_white_space(value);
      if (trimmed.empty()) continue;
      found.push_back(trimmed);
      // Quoted values can keep outer blanks, so both spellings are returned. Duplicates are
      // possible; the Redactor gathers values in sets.
      if (trimmed != value) found.push_back(value);
    }
  }
  return found;
}

// Secret settings show only whether they hold something, and blanks alone count as not set. Other
// values still go through redact, since an ordinary setting may contain an address with a
// password.
Settings redacted_settings(const Settings& settings, const Redactor& redactor) {
  const RedactionRules& rules = redactor.rules();
  Settings shown;
  for (const auto& [name, value] : settings) {
    if (rules.is_secret_setting(name)) {
      shown.emplace_back(name, trim_white_space(value).empty() ? rules.secret_not_set : rules.secret_set);
    } else {
      shown.emplace_back(name, redactor.redact(value).text);
    }
  }
  // Listed secrets absent from the input are added as not set, so the reader can tell them from
  // settings that were left out.
  for (const std::string& name : rules.secret_settings) {
    const bool present = std::any_of(shown.begin(), shown.end(), [&](const auto& entry) { return entry.first == name; });
    if (!present) shown.emplace_back(name, rules.secret_not_set);
  }
  return shown;
}

}  // namespace korvel
