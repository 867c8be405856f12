// SHA-256 through Windows CNG (BCrypt), the system's own implementation,
// which uses the processor's SHA instructions where they exist.

#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "korvel/platform/sha256.h"

namespace korvel {

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

namespace {

// BCrypt reports NTSTATUS codes; the message comes from the matching Win32
// error where there is one.
Error bcrypt_error(NTSTATUS status, std::string_view what) {
  const ULONG win32_code = ::RtlNtStatusToDosError(status);
  if (win32_code != ERROR_MR_MID_NOT_FOUND) return os_error(static_cast<int>(win32_code), "CNG: " + std::string(what));
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return Error{"CNG: " + std::string(what) + ": status " + code, 0};
}

// One algorithm provider for the life of the process: opening it is the
// expensive step, and a provider handle may be shared by threads.
Result<BCRYPT_ALG_HANDLE> sha256_provider() {
  static const auto provider = []() -> std::pair<BCRYPT_ALG_HANDLE, NTSTATUS> {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status = ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return {BCRYPT_SUCCESS(status) ? handle : nullptr, status};
  }();
  if (provider.first == nullptr) return std::unexpected(bcrypt_error(provider.second, "cannot open SHA-256"));
  return provider.first;
}

}  // namespace

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  Result<BCRYPT_ALG_HANDLE> provider = sha256_provider();
  if (!provider) return std::unexpected(provider.error());
  auto state = std::make_unique<State>();
  // No object buffer given: CNG allocates and frees the hash object itself.
  const NTSTATUS status = ::BCryptCreateHash(*provider, &state->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    state->hash = nullptr;
    return std::unexpected(bcrypt_error(status, "cannot start SHA-256"));
  }
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::span<const std::byte> data) {
  if (!state_ || state_->hash == nullptr) return fail("SHA-256 used after it finished");
  while (!data.empty()) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data()));
    const NTSTATUS status = ::BCryptHashData(state_->hash, bytes, piece, 0);
    if (!BCRYPT_SUCCESS(status)) return std::unexpected(bcrypt_error(status, "SHA-256 update failed"));
    data = data.subspan(piece);
  }
  return {};
}

Result<Sha256::Digest> Sha256::finish() {
  if (!state_ || state_->hash == nullptr) return fail("SHA-256 used after it finished");
  Digest digest{};
  const NTSTATUS status = ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  ::BCryptDestroyHash(state_->hash);
  state_->hash = nullptr;
  if (!BCRYPT_SUCCESS(status)) return std::unexpected(bcrypt_error(status, "SHA-256 final step failed"));
  return digest;
}

}  // namespace korvel
