/*
 * Checks two things that need no files on disk: the decision whether a path stays inside one of
 * two roots, and the streaming SHA-256 object. The path check takes its style as an argument, so
 * Windows and POSIX rules are both tested on whichever platform runs this. The hash is used in the
 * order create, update any number of times, finish once, and the last test pins what happens after
 * that.
 */
#include "korvel/paths/path_safety.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvel/platform/sha256.h"

namespace korvel {
namespace {

constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

TEST(PathTraversal, AcceptsOnlyPathsInsideEitherRoot) {
  struct Case {
    PathStyle style;
    std::string text, base, other;
    bool accepted;
  };
  const std::string ud = R"(C:\Users\me\AppData\Roaming\KorvelTendly)";
  const std::vector<Case> cases = {
      {W, "", R"(C:\app\runtime)", R"(C:\data)", true},
      {W, R"(..\..\x)", R"(C:\app\runtime)", R"(C:\data)", false},
      {W, R"(..\..\x)", R"(C:\app\runtime)", R"(C:\)", true},
      {W, R"(..\..\x)", R"(C:\app\runtime)", R"(C:\x)", true},
      {W, R"(C:\app\runtime\..\runtime\next)", R"(C:\app\runtime)", R"(C:\data)", true},
      {W, R"(logs\a)", R"(C:\app)", R"(C:\data)", true},
      {W, R"(..\data\a)", R"(C:\app)", R"(C:\data)", true},
      {W, R"(C:\data\a)", R"(C:\app)", R"(C:\data)", true},
      {W, R"(c:\app\x)", R"(C:\app)", R"(C:\data)", true},
      {W, R"(C:\App\x)", R"(C:\app)", R"(C:\data)", false},
      {W, R"(C:\app2\x)", R"(C:\app)", R"(C:\data)", false},
      {W, R"(\app\x)", R"(C:\app)", R"(C:\data)", true},
      {W, R"(\x)", R"(C:\app)", R"(C:\data)", false},
      {W, R"(C:relative)", R"(C:\app)", R"(C:\data)", false},
      {W, R"(D:\app\x)", R"(C:\app)", R"(C:\data)", false},
      {W, R"(..\..\Windows)", R"(C:\Program Files\Tarnbo)", ud, false},
      {W, R"(staging\pkg.zip)", ud, ud, true},
      {W, ud + R"(\staging2\pkg.zip)", ud + R"(\staging)", ud + R"(\staging)", false},
      {W, R"(\\server\share\app\x)", R"(\\server\share\app)", R"(C:\data)", true},
      {W, R"(\\?\C:\app\x)", R"(C:\app)", R"(C:\data)", false},
      {W, ".", R"(C:\app)", R"(C:\data)", true},
      {W, "..", R"(C:\app)", R"(C:\data)", false},
      {P, "", "/app/runtime", "/data", true},
      {P, "../../x", "/app/runtime", "/data", false},
      {P, "../../x", "/app/runtime", "/", true},
      {P, "/app/runtime/../runtime/next", "/app/runtime", "/data", true},
      {P, "logs/a", "/app", "/data", true},
      {P, "../data/a", "/app", "/data", true},
      {P, "/App/x", "/app", "/data", false},
      {P, "/app2/x", "/app", "/data", false},
      {P, "/etc/passwd", "/app", "/data", false},
      {P, "a/\xff/../b", "/app", "/data", true},
      {P, std::string(5000, 'x'), "/app", "/data", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " base " + c.base + " other " + c.other);
    EXPECT_EQ(check_path_traversal(c.text, c.base, c.other, c.style), c.accepted);
  }
}

TEST(Sha256, StreamedPiecesGiveTheStandardDigests) {
  struct Case {
    std::string input;
    std::size_t piece;
    std::string digest;
  };
  // Piece sizes that do not divide 64 make the object carry bytes over between calls. In pieces of
  // 999, a million bytes take 1001 full pieces and a last one of a single byte.
  const std::vector<Case> cases = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), 65536,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(1000000, 'a'), 999,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest + " in pieces of " + std::to_string(c.piece));
    Result<Sha256> hash = Sha256::create();
    ASSERT_TRUE(hash);
    const auto* bytes = reinterpret_cast<const std::byte*>(c.input.data());
    // Empty input skips the loop, so finish must give the right digest with no update before it.
    for (std::size_t at = 0; at < c.input.size(); at += c.piece) {
      // The last piece is cut to what is left, or the span would run past the end of the input.
      ASSERT_TRUE(hash->update({bytes + at, std::min(c.piece, c.input.size() - at)}));
    }
    const Result<Sha256::Digest> digest = hash->finish();
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest_to_hex(*digest), c.digest);
  }
}

TEST(Sha256, RefusesUseAfterFinish) {
  Result<Sha256> hash = Sha256::create();
  ASSERT_TRUE(hash);
  ASSERT_TRUE(hash->finish());
  // Even an update that adds no bytes is refused once the digest has been taken.
  EXPECT_FALSE(hash->update({}));
  EXPECT_FALSE(hash->finish());
}

}  // namespace
}  // namespace korvel
