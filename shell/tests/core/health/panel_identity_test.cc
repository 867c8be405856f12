// The panel's proof of identity: the keyed digest (RFC 4231 vectors), the
// probe request and the answers that pass or fail, and one exchange with a
// loopback server (both platforms: OpenSSL on POSIX, CNG under wine).
#include "korvel/health/panel_identity.h"

#include <gtest/gtest.h>

#include <set>

#include "loopback_server.h"

namespace korvel {
namespace {

// Writes two lowercase digits per byte, high half first, so 0x0b becomes "0b" and a 32-byte digest
// becomes 64 characters. The unsigned loop variable matters: a signed byte such as 0xb0 would
// shift to a negative index into kDigits.
std::string hex(const HmacSha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

TEST(PanelIdentity, HmacSha256MatchesTheRfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* digest;
  };
  // The key lengths are the point of the rows. HMAC-SHA256 works in 64-byte blocks, so the 20-byte
  // and 4-byte keys are padded, while the 131-byte key must be hashed first.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    auto digest = hmac_sha256(c.key, c.data);
    // Stops the test before *digest is read from a failed result.
    ASSERT_TRUE(digest.has_value()) << digest.error().message;
    EXPECT_EQ(hex(*digest), c.digest) << c.data;
  }
}

TEST(PanelIdentity, NoncesAreFreshHexText) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto nonce = fresh_identity_nonce();
    ASSERT_TRUE(nonce.has_value());
    // 64 hex digits carry 32 bytes. The loopback test below cuts the nonce out of the request by
    // this same length.
    EXPECT_EQ(nonce->size(), 64u);
    EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*nonce);
  }
  // The set drops repeats, so it reaches 20 only if no two of the nonces were equal.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(PanelIdentity, TheProofCoversTheContextAndTheNonce) {
  auto proof = panel_identity_proof("s3cret", "abc");
  // Spells out the signed message: the context text, one newline, then the nonce. Changing any of
  // these changes the proof, and both ends must agree on it.
  auto direct = hmac_sha256("s3cret", "korvel-panel-identity\nabc");
  ASSERT_TRUE(proof && direct);
  EXPECT_EQ(*proof, hex(*direct));
  // One changed character in the nonce, or one changed letter case in the secret, must give
  // another proof.
  EXPECT_NE(*proof, *panel_identity_proof("s3cret", "abd"));
  EXPECT_NE(*proof, *panel_identity_proof("s3creT", "abc"));
}

TEST(PanelIdentity, AnswerCheckTable) {
  const std::string proof = *panel_identity_proof("key", "n1");
  const auto answer = [](std::string status, std::string body) {
    return status + "\r\nContent-Type: application/json\r\n\r\n" + body;
  };
  struct Case {
    std::string answer;
    const char* error;  // nullptr: passes
  };
  // A correct proof passes with extra fields or under HTTP/1.0, but not with status 503. Dropping
  // the first digit leaves 63 characters, and the proof for n2 has the right form but the wrong
  // nonce; both count as a mismatch, not as a missing proof. The last row has no blank line after
  // the head, hence no body.
  const Case cases[] = {
      {answer("HTTP/1.1 200 OK", R"({"status":"ok","proof":")" + proof + R"("})"), nullptr},
      {answer("HTTP/1.0 200 OK", R"({"proof":")" + proof + R"("})"), nullptr},
      {answer("HTTP/1.1 200 OK", R"({"status":"ok"})"), "the answer carries no proof of identity"},
      {answer("HTTP/1.1 200 OK", "not json"), "the answer carries no proof of identity"},
      {answer("HTTP/1.1 200 OK", R"(["x"])"), "the answer carries no proof of identity"},
      {answer("HTTP/1.1 200 OK", R"({"proof":")" + proof.substr(1) + R"("})"),
       "the proof of identity does not match this user-data root"},
      {answer("HTTP/1.1 200 OK", R"({"proof":")" + *panel_identity_proof("key", "n2") + R"("})"),
       "the proof of identity does not match this user-data root"},
      {answer("HTTP/1.1 503 Service Unavailable", R"({"proof":")" + proof + R"("})"), "the panel did not answer 200"},
      {"HTTP/1.1 200 OK", "the answer has no body"},
  };
  for (const auto& c : cases) {
    auto checked = check_identity_answer(c.answer, "key", "n1");
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << c.answer << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.answer;
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST(PanelIdentity, VerifiesAgainstALoopbackPanel) {
  testing::LoopbackServer server([](int, const std::string& request) {
    const std::string marker = "GET /api/runtime/startup-health?nonce=";
    // The nonce is the 64 characters straight after the marker. The reply is computed from what
    // the client really sent, so it stays valid for a fresh nonce on each call.
    const std::string nonce = request.substr(marker.size(), 64);
    const std::string body = R"({"proof":")" + *panel_identity_proof("root secret", nonce) + R"("})";
    return testing::ServerReply::answer("HTTP/1.1 200 OK\r\n\r\n" + body);
  });
  const TcpEndpoint endpoint{"127.0.0.1", server.port()};
  EXPECT_TRUE(verify_panel_identity(endpoint, "root secret").has_value());
  auto wrong = verify_panel_identity(endpoint, "other secret");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "the proof of identity does not match this user-data root");
  EXPECT_EQ(verify_panel_identity(endpoint, "").error().message, "PANEL_IDENTITY_SECRET missing");
  // The right and the wrong secret each open one connection. The empty secret adds none, so it is
  // refused before anything is sent.
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace korvel
