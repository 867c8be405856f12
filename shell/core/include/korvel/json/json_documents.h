#pragma once
// Reading JSON documents that other processes (the panel service, the bot)
// write for the shell: whole-file UTF-8 reads and a parser that refuses
// pathological nesting instead of exhausting the stack.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "korvel/json/json_io.h"

#include "korvel/result.h"

namespace korvel {

// Deepest nesting of arrays and objects a document may have.
inline constexpr int kMaxJsonNesting = 128;

// Largest document read: the panel's documents are a few kilobytes, and a
// path that names an endless device must not exhaust memory.
inline constexpr std::size_t kMaxDocumentBytes = 64 * 1024 * 1024;

// Reads the whole file at `path` (path text). Fails with the operating
// system's error, with "stream did not contain valid UTF-8", or when the file
// is larger than kMaxDocumentBytes.
Result<std::string> read_utf8_file(std::string_view path);

// Parses exactly one JSON value (white space around it allowed) with object
// keys kept in document order; a repeated key keeps its first position and
// takes the last value. A leading byte-order mark is an error, like any other
// character before the value. Fails with the parser's description.
std::expected<Json, std::string> parse_json_text(std::string_view text);

// Drops any number of leading U+FEFF (byte-order mark) characters.
std::string_view skip_byte_order_marks(std::string_view text);

// A whole document read from a file: read_utf8_file, then parse_json_text.
// Leading byte-order marks are an error unless `skip_marks` (documents that
// Windows tools may have written).
struct JsonFileFailure {
  enum class Kind { read, parse } kind;
  std::string message;  // the reader's or the parser's description
};
std::expected<Json, JsonFileFailure> read_json_file(std::string_view path, bool skip_marks = false);

}  // namespace korvel
