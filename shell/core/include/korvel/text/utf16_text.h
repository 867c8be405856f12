#pragma once
// UTF-16 <-> UTF-8 for the Windows side of the platform layer. Windows keeps
// names (paths, environment variables) as UTF-16 that need not be valid: an
// unpaired surrogate is a legal file-name character there. The shell keeps
// such text as WTF-8 (UTF-8 that also encodes lone surrogates as three-byte
// sequences), so every name survives the round trip to the system and back,
// and turns it into real UTF-8 only where it becomes text for people and
// documents, with U+FFFD for each unpaired surrogate.
//
// Pure functions without any system call; tested on every platform.

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Lossless: UTF-16 code units as WTF-8. A surrogate pair becomes one
// four-byte sequence; an unpaired surrogate its own three-byte sequence.
std::string wtf8_from_utf16(std::u16string_view units);

// UTF-16 as UTF-8 text, every unpaired surrogate replaced by U+FFFD.
std::string utf8_from_utf16_lossy(std::u16string_view units);

// WTF-8 (and so any UTF-8) back to UTF-16. Nothing when the bytes are
// neither: a name that cannot be written in UTF-16 must not reach the system
// in a mangled form that could name another file.
std::optional<std::u16string> utf16_from_wtf8(std::string_view bytes);

// WTF-8 as UTF-8 text: each encoded surrogate becomes one U+FFFD, and any
// other ill-formed sequence is replaced as utf8_lossy does.
std::string wtf8_lossy(std::string_view bytes);

}  // namespace korvel
