#pragma once
// UTF-8 checks and the lossy conversion used whenever a path or another
// byte string becomes text for JSON documents and messages.

#include <string>
#include <string_view>

namespace korvel {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` decoded as UTF-8 with every ill-formed sequence replaced by U+FFFD
// (one replacement per maximal ill-formed subpart, as Unicode recommends).
std::string utf8_lossy(std::string_view bytes);

// A path (or another name the system handed over) as UTF-8 text for JSON
// documents and messages. Native path text on Windows is WTF-8 (see
// utf16_text.h): each unpaired surrogate becomes one U+FFFD there. Elsewhere
// this is utf8_lossy.
std::string path_to_text(std::string_view path);

// A path or other OS string quoted for an error message: '...' around
// path_to_text of the bytes.
std::string quoted_for_message(std::string_view bytes);

}  // namespace korvel
