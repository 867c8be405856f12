// HMAC-SHA256 and random bytes from OpenSSL's libcrypto.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "korvel/health/panel_identity.h"

namespace korvel {

Result<HmacSha256Digest> hmac_sha256(std::string_view key, std::string_view message) {
  HmacSha256Digest digest{};
  unsigned int length = 0;
  const unsigned char* result =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length);
  // HMAC returns null on failure. A written length that differs from the array's size counts as a
  // failure too, so a partly filled digest is never returned.
  if (result == nullptr || length != digest.size()) {
    // Empties this thread's OpenSSL error queue, so that a later call that inspects the queue does
    // not find entries left by this failure.
    ERR_clear_error();
    return std::unexpected(Error{"OpenSSL: HMAC-SHA256 failed", 0});
  }
  return digest;
}

Result<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // Only 1 means success; both 0 and -1 are failures.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    ERR_clear_error();
    return std::unexpected(Error{"OpenSSL: no random bytes", 0});
  }
  return bytes;
}

}  // namespace korvel
