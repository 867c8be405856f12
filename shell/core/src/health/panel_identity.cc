/*
 * Checks that the process answering on the panel's port knows the same secret as the caller.
 * verify_panel_identity() sends a fresh random nonce, and the answer must carry an HMAC-SHA256
 * over a fixed context and that nonce. The expected proof is computed locally and compared, so the
 * secret itself is never put in the request.
 */
#include "korvel/health/panel_identity.h"

#include <nlohmann/json.hpp>

#include "korvel/health/panel_health.h"

namespace korvel {
namespace {

// Two lowercase digits per byte, high half first: 0xA7 becomes "a7". The cast to unsigned keeps
// bytes from 0x80 up from giving a negative index.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text.push_back(kDigits[value >> 4]);
    text.push_back(kDigits[value & 0x0f]);
  }
  return text;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how many leading characters match. Only a length mismatch returns early.
bool equal_in_constant_time(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    difference |= static_cast<unsigned char>(left[i] ^ right[i]);
  }
  return difference == 0;
}

}  // namespace

// 32 random bytes give 64 hex characters, which can go into the query string without escaping.
Result<std::string> fresh_identity_nonce() {
  auto bytes = random_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return hex(*bytes);
}

// The secret is the HMAC key and the message is the context followed directly by the nonce. The
// panel must build the same bytes and use lowercase hex for the proofs to agree.
Result<std::string> panel_identity_proof(std::string_view secret, std::string_view nonce) {
  std::string message(kPanelIdentityContext);
  message += nonce;
  auto digest = hmac_sha256(secret, message);
  if (!digest) return std::unexpected(digest.error());
  return hex(std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

std::string identity_probe_request(std::string_view nonce) {
  return "GET /api/runtime/startup-health?nonce=" + std::string(nonce) +
         " HTTP/1.1\r\n"
         "Host: 127.0.0.1:8765\r\n"
         "Accept: application/json\r\n"
         "Connection: close\r\n"
         "\r\n";
}

Result<void> check_identity_answer(std::string_view answer, std::string_view secret, std::string_view nonce) {
  if (!answer.starts_with("HTTP/1.1 200") && !answer.starts_with("HTTP/1.0 200")) {
    return std::unexpected(Error{"the panel did not answer 200", 0});
  }
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::unexpected(Error{"the answer has no body", 0});
  // Parsing without exceptions yields a discarded value for bad JSON, which then fails the
  // is_object() test below.
  const nlohmann::json body = nlohmann::json::parse(answer.substr(head_end + 4), nullptr, false);
  if (!body.is_object() || !body.contains("proof") || !body["proof"].is_string()) {
    return std::unexpected(Error{"the answer carries no proof of identity", 0});
  }
  auto expected = panel_identity_proof(secret, nonce);
  if (!expected) return std::unexpected(expected.error());
  if (!equal_in_constant_time(body["proof"].get<std::string>(), *expected)) {
    return std::unexpected(Error{"the proof of identity does not match this user-data root", 0});
  }
  return {};
}

Result<void> verify_panel_identity(const TcpEndpoint& endpoint, std::string_view secret,
                                   std::chrono::milliseconds io_timeout) {
  // An empty secret is refused before any network traffic.
  if (secret.empty()) return std::unexpected(Error{"PANEL_IDENTITY_SECRET missing", 0});
  auto nonce = fresh_identity_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  auto answer = tcp_exchange(endpoint, identity_probe_request(*nonce), io_timeout);
  if (!answer) return std::unexpected(answer.error());
  return check_identity_answer(*answer, secret, *nonce);
}

}  // namespace korvel
