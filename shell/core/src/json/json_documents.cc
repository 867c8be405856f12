/*
 * Reads JSON documents from disk under limits on size, encoding and nesting. read_json_file()
 * loads the text through read_utf8_file(), optionally drops leading byte-order marks, and passes
 * the rest to parse_json_text(). Failures come back as values, with read errors kept apart from
 * parse errors so that callers can tell them apart.
 */
#include "korvel/json/json_documents.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "korvel/platform/platform_fs.h"
#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// bracketed tag is noise for a reader of a result file.
std::string parser_message(const std::exception& error) {
  std::string text = error.what();
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// Both numbers start at 1; the column counts bytes, not characters.
struct Position {
  std::size_t line;
  std::size_t column;
};

// Finds where arrays and objects first nest deeper than the limit, scanning
// outside string literals: the 1-based line and column of that bracket.
std::optional<Position> find_excess_nesting(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t line = 1, column = 0;
  for (const char c : text) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    if (in_string) {
      // A backslash shields exactly one following character, so an escaped quote does not end the
      // string and brackets after it still go uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonNesting) return Position{line, column};
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> read_utf8_file(std::string_view path) {
  auto file = open_for_read(path);
  if (!file) return std::unexpected(file.error());
  std::string bytes;
  std::array<std::byte, 65536> buffer;
  for (;;) {
    const auto count = read_some(*file, buffer);
    if (!count) return std::unexpected(count.error());
    // A count of zero marks the end of the file.
    if (*count == 0) break;
    // Tested before appending and on bytes actually read, so the limit holds even if the file
    // grows meanwhile.
    if (bytes.size() + *count > kMaxDocumentBytes) {
      return fail("file is larger than " + std::to_string(kMaxDocumentBytes / (1024 * 1024)) +
                  " MiB, too large for a document");
    }
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  // Checked on the whole text, because a character may be split between two reads.
  if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

std::expected<Json, std::string> parse_json_text(std::string_view text) {
  // The parser would skip a byte-order mark on its own; documents other than
  // the request file must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("parse error at line 1, column 1: byte-order mark before the value"));
  }
  // Runs before the parser, so text nested too deeply is refused without building a value from it.
  if (const auto excess = find_excess_nesting(text)) {
    return std::unexpected("parse error at line " + std::to_string(excess->line) + ", column " +
                           std::to_string(excess->column) + ": nesting deeper than " +
                           std::to_string(kMaxJsonNesting) + " levels");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    return std::unexpected(parser_message(error));
  }
}

// Removes repeated marks too, not just the first. The result is a view into the caller's text and
// must not outlive it.
std::string_view skip_byte_order_marks(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

std::expected<Json, JsonFileFailure> read_json_file(std::string_view path, bool skip_marks) {
  Result<std::string> text = read_utf8_file(path);
  if (!text) return std::unexpected(JsonFileFailure{JsonFileFailure::Kind::read, text.error().message});
  auto parsed = parse_json_text(skip_marks ? skip_byte_order_marks(*text) : std::string_view(*text));
  if (!parsed) return std::unexpected(JsonFileFailure{JsonFileFailure::Kind::parse, parsed.error()});
  return std::move(*parsed);
}

}  // namespace korvel
