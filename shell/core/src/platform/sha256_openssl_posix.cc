// SHA-256 through OpenSSL's EVP interface, which picks the processor's SHA
// instructions where they exist.

#include <openssl/err.h>
#include <openssl/evp.h>

#include "korvel/platform/sha256.h"

namespace korvel {

// Owns the context. finish() frees it early and sets it to null, which marks the hash as finished;
// EVP_MD_CTX_free ignores null, so the destructor may still run after that.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

namespace {

// Reports the oldest entry of this thread's OpenSSL error queue, then empties the queue so that
// leftovers are not blamed for a later failure.
Error openssl_error(std::string_view what) {
  std::string message = "OpenSSL: " + std::string(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  return Error{std::move(message), 0};
}

}  // namespace

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  state->context = EVP_MD_CTX_new();
  if (state->context == nullptr) return std::unexpected(openssl_error("cannot allocate a digest"));
  // On failure the early return destroys `state`, which frees the context.
  if (EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(openssl_error("cannot start SHA-256"));
  }
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::span<const std::byte> data) {
  // A moved-from object has no state, a finished one has a null context; both are refused here.
  if (!state_ || state_->context == nullptr) return fail("SHA-256 used after it finished");
  if (EVP_DigestUpdate(state_->context, data.data(), data.size()) != 1) {
    return std::unexpected(openssl_error("SHA-256 update failed"));
  }
  return {};
}

Result<Sha256::Digest> Sha256::finish() {
  if (!state_ || state_->context == nullptr) return fail("SHA-256 used after it finished");
  Digest digest{};
  unsigned int length = 0;
  const int ok = EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  // Freed before the result is checked, so a failed final step also ends the object and a second
  // finish() is refused.
  EVP_MD_CTX_free(state_->context);
  state_->context = nullptr;
  if (ok != 1 || length != digest.size()) {
    return std::unexpected(openssl_error("SHA-256 final step failed"));
  }
  return digest;
}

}  // namespace korvel
