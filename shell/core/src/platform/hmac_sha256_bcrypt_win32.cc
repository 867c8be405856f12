// HMAC-SHA256 and random bytes from the system's CNG (BCrypt).

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

#include "korvel/health/panel_identity.h"

namespace korvel {
namespace {

Error cng_error(NTSTATUS status, std::string_view what) {
  // "0x" and eight hex digits take 10 characters plus the NUL, so 16 are enough. The cast to
  // unsigned shows a negative status as its bit pattern, such as 0xc000000d.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return Error{"CNG: " + std::string(what) + ": status " + code, 0};
}

}  // namespace

// Each hashing step runs only while `status` still reports success, so the first failure is
// carried past the remaining calls to the clean-up and is reported once after it.
Result<HmacSha256Digest> hmac_sha256(std::string_view key, std::string_view message) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  // The HMAC flag is what lets BCryptCreateHash take a key; without it the provider computes plain
  // SHA-256.
  NTSTATUS status =
      ::BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (!BCRYPT_SUCCESS(status)) return std::unexpected(cng_error(status, "cannot open HMAC-SHA256"));
  BCRYPT_HASH_HANDLE hash = nullptr;
  HmacSha256Digest digest{};
  // Null and 0 for the hash object leave its memory to CNG. The const_cast only satisfies the
  // PUCHAR parameter, as the key is just read.
  status = ::BCryptCreateHash(provider, &hash, nullptr, 0,
                              reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())), static_cast<ULONG>(key.size()),
                              0);
  if (BCRYPT_SUCCESS(status)) {
    status = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                              static_cast<ULONG>(message.size()), 0);
  }
  if (BCRYPT_SUCCESS(status)) status = ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  // The hash is destroyed before the provider it came from, and `status` is examined only
  // afterwards, so failures release both too.
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(provider, 0);
  if (!BCRYPT_SUCCESS(status)) return std::unexpected(cng_error(status, "HMAC-SHA256 failed"));
  return digest;
}

Result<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // A null provider is accepted only together with BCRYPT_USE_SYSTEM_PREFERRED_RNG.
  const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                            static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) return std::unexpected(cng_error(status, "no random bytes"));
  return bytes;
}

}  // namespace korvel
