/*
 * Checks SHA-256 hashing at two levels: by hand through create, update and finish, and over whole
 * files with compute_file_sha256. Known digests are tried in several piece sizes through
 * digest_in_pieces, which then also supplies the expected digest of a long generated file. Further
 * tests cover a hash used after it finished and paths that cannot be read as files.
 */
#include "korvel/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/path_safety.h"
#include "test_support.h"

namespace korvel {
namespace {

using testing::ScratchDir;

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// Feeds `text` in pieces of `piece` bytes.
std::string digest_in_pieces(std::string_view text, std::size_t piece) {
  Result<Sha256> hash = Sha256::create();
  EXPECT_TRUE(hash);
  // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used in one that returns a
  // value. The empty string matches no digest, so the caller's comparison fails too.
  if (!hash) return "";
  // A piece must be at least 1, or the loop would not advance. substr shortens the last piece, and
  // an empty text calls no update at all.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    EXPECT_TRUE(hash->update(bytes_of(text.substr(at, piece))));
  }
  Result<Sha256::Digest> digest = hash->finish();
  EXPECT_TRUE(digest);
  return digest ? digest_to_hex(*digest) : "";
}

TEST(Sha256, StandardTestVectorsInAnyPieces) {
  struct Case {
    std::string message, digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    // The last size exceeds the message, so "abc" goes in as one piece of 4 at most.
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64 * 1024}, c.message.size() + 1}) {
      // Single bytes are skipped for the message of a million characters, which would need a
      // million updates.
      if (piece > 1 || c.message.size() < 100000) EXPECT_EQ(digest_in_pieces(c.message, piece), c.digest) << piece;
    }
  }
}

TEST(Sha256, CannotBeUsedAfterItFinished) {
  Result<Sha256> hash = Sha256::create();
  ASSERT_TRUE(hash);
  ASSERT_TRUE(hash->finish());
  EXPECT_FALSE(hash->update(bytes_of("x")));
  const Result<Sha256::Digest> again = hash->finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "SHA-256 used after it finished");
}

TEST(FileSha256, DigestOfSmallFixturesAndOfFilesLongerThanOnePiece) {
  ScratchDir dir;
  std::string long_content;
  // Counting numbers make the content differ from place to place, so a piece that is repeated,
  // dropped or swapped changes the digest. The loop stops at 196,625 bytes or just above.
  for (int i = 0; long_content.size() < 3 * 64 * 1024 + 17; ++i) long_content += std::to_string(i) + ",";
  struct Case {
    std::string name, content, digest;
  };
  const std::vector<Case> cases = {
      {"empty.zip", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc.bin", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"\xE6\x9B\xB4\xE6\x96\xB0\xE5\x8C\x85.zip", "abc",  // 更新包.zip
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"long.bin", long_content, digest_in_pieces(long_content, long_content.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / c.name, c.content);
    const Result<std::string> digest = compute_file_sha256(dir / c.name);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, c.digest);
  }
}

TEST(FileSha256, UnreadableFilesGiveTheSystemsError) {
  ScratchDir dir;
  testing::write_file(dir / "folder/inside", "x");
  for (const std::string& path : {dir / "missing.zip", dir / "folder"}) {
    SCOPED_TRACE(path);
    const Result<std::string> digest = compute_file_sha256(path);
    ASSERT_FALSE(digest);
    // A zero code would make the text comparison below meaningless.
    EXPECT_NE(digest.error().os_code, 0);
    EXPECT_NE(digest.error().message.find(os_error_text(digest.error().os_code)), std::string::npos)
        << digest.error().message;
  }
}

}  // namespace
}  // namespace korvel
