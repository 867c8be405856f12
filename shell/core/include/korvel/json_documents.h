#pragma once
// Reading JSON documents that other processes (the panel service, the bot)
// write for the shell: whole-file UTF-8 reads and a parser that refuses
// pathological nesting instead of exhausting the stack.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvel {

// Deepest nesting of arrays and objects a document may have.
inline constexpr int kMaxJsonNesting = 128;

// Reads the whole file. Fails with the operating system's error text, or with
// "stream did not contain valid UTF-8" when the bytes are not UTF-8.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// Parses exactly one JSON value (white space around it allowed) with object
// keys kept in document order; a repeated key keeps its first position and
// takes the last value. Fails with the parser's description of the problem.
std::expected<nlohmann::ordered_json, std::string> parse_json_text(std::string_view text);

// Drops any number of leading U+FEFF (byte-order mark) characters.
std::string_view skip_byte_order_marks(std::string_view text);

}  // namespace korvel
