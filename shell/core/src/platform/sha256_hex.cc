/*
 * Writes a digest as lowercase hex, high four bits first, so the byte 0x3f becomes "3f".
 */
#include "korvel/platform/sha256.h"

namespace korvel {

std::string digest_to_hex(const Sha256::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

}  // namespace korvel
