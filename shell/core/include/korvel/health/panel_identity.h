#pragma once
// The panel's proof of identity. Anything can listen on 127.0.0.1:8765; the
// panel of this user-data root proves that it is that panel by answering the
// startup-health request with the HMAC-SHA256 of a fresh nonce, keyed by the
// secret PANEL_IDENTITY_SECRET of the root's settings file. The shell sends
// the administrator key (desktop login verification) only to a panel that
// proved itself.

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "korvel/result.h"
#include "korvel/platform/tcp_exchange.h"

namespace korvel {

inline constexpr std::string_view kPanelIdentitySecretSetting = "PANEL_IDENTITY_SECRET";
// What the keyed digest covers: this text, then the nonce.
inline constexpr std::string_view kPanelIdentityContext = "korvel-panel-identity\n";
inline constexpr std::chrono::milliseconds kIdentityProbeIoTimeout{5000};

using HmacSha256Digest = std::array<unsigned char, 32>;

// HMAC-SHA256 (RFC 2104) of `message` under `key`: OpenSSL on POSIX, CNG on Windows.
Result<HmacSha256Digest> hmac_sha256(std::string_view key, std::string_view message);

// `count` bytes from the system's cryptographic random source.
Result<std::string> random_bytes(std::size_t count);

// 64 lower-case hexadecimal digits of 32 random bytes.
Result<std::string> fresh_identity_nonce();

// Lower-case hex of the HMAC of kPanelIdentityContext + nonce under `secret`.
Result<std::string> panel_identity_proof(std::string_view secret, std::string_view nonce);

// The request that asks for the proof of `nonce`.
std::string identity_probe_request(std::string_view nonce);

// Success when `answer` is an HTTP 200 answer whose JSON body carries
// "proof" equal to the proof of `nonce` under `secret` (compared in
// constant time); otherwise an error saying what was wrong.
Result<void> check_identity_answer(std::string_view answer, std::string_view secret, std::string_view nonce);

// Asks the panel at `endpoint` for the proof of a fresh nonce and checks it.
Result<void> verify_panel_identity(const TcpEndpoint& endpoint, std::string_view secret,
                                   std::chrono::milliseconds io_timeout = kIdentityProbeIoTimeout);

}  // namespace korvel
