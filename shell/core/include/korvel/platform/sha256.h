#pragma once
// Streaming SHA-256 (FIPS 180-4). Each platform provides the engine:
// OpenSSL's EVP on POSIX, BCrypt on Windows.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "korvel/result.h"

namespace korvel {

class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;

  static Result<Sha256> create();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Result<void> update(std::span<const std::byte> data);
  // Ends the computation; the object cannot be updated afterwards.
  Result<Digest> finish();

  struct State;

 private:
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// 64 lower-case hexadecimal digits.
std::string digest_to_hex(const Sha256::Digest& digest);

}  // namespace korvel
