#pragma once
// UTF-8 text helpers for documents and command output written by other
// processes: validation, lossy decoding and Unicode white-space handling.
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing every maximal invalid subsequence with
// U+FFFD, as text decoders conventionally do.
std::string decode_utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Splits well-formed UTF-8 text at runs of Unicode white space; no empty
// pieces are returned.
std::vector<std::string_view> split_at_white_space(std::string_view text);

// Removes leading and trailing Unicode white space from well-formed UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace korvel
