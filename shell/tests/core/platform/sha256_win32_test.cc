// SHA-256 of files through the system's CNG: small fixtures, a non-ASCII
// name, and files Windows will not let the shell read.
#include "korvel/platform/sha256.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/paths/path_safety.h"
#include "korvel/text/utf16_text.h"
#include "test_support.h"

namespace korvel {
namespace {

using testing::ScratchDir;

// Views the characters of `text` as bytes without copying them, so the span must not outlive the
// storage behind `text`.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// Hashes a text held in memory by running create, update and finish in that order. Any failure
// ends in an empty string, which can never equal a digest of 64 hex digits.
std::string digest_of(std::string_view text) {
  Result<Sha256> hash = Sha256::create();
  EXPECT_TRUE(hash);
  if (!hash) return "";
  EXPECT_TRUE(hash->update(bytes_of(text)));
  Result<Sha256::Digest> digest = hash->finish();
  return digest ? digest_to_hex(*digest) : "";
}

TEST(FileSha256, DigestOfSmallFixturesAndOfFilesLongerThanOnePiece) {
  ScratchDir dir;
  std::string long_content;
  // Grows the content to at least 3 * 65536 + 17 = 196625 bytes, a little past three times 64 KiB.
  // Counting upwards keeps the stretches different from each other, so a piece skipped, repeated
  // or swapped while reading would change the digest.
  for (int i = 0; long_content.size() < 3 * 64 * 1024 + 17; ++i) long_content += std::to_string(i) + ",";
  struct Case {
    std::string name, content, digest;
  };
  // The literal digests tie the results to SHA-256 itself. The long file has no literal: its
  // expected value comes from the same class fed in a single update, so that row checks how the
  // file is read in pieces.
  const std::vector<Case> cases = {
      {"empty.zip", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc.bin", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"\xE6\x9B\xB4\xE6\x96\xB0\xE5\x8C\x85.zip", "abc",  // 更新包.zip
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"long.bin", long_content, digest_of(long_content)},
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
  // Written for the sake of its parent: `folder` has to exist as a directory for the access-denied
  // row.
  testing::write_file(dir / "folder/inside", "x");
  testing::write_file(dir / "locked.zip", "x");
  // Another program holding the package open without sharing it.
  const std::optional<std::u16string> locked = utf16_from_wtf8(dir / "locked.zip");
  // The share mode of 0 refuses every other open for reading while this handle lives, so it is
  // closed only after the loop.
  const HANDLE holder = ::CreateFileW(std::wstring(locked->begin(), locked->end()).c_str(), GENERIC_READ, 0,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  struct Case {
    std::string path;
    DWORD os_code;
  };
  const std::vector<Case> cases = {
      {dir / "missing.zip", ERROR_FILE_NOT_FOUND},
      {dir / "folder", ERROR_ACCESS_DENIED},
      {dir / "locked.zip", ERROR_SHARING_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<std::string> digest = compute_file_sha256(c.path);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().os_code, static_cast<int>(c.os_code));
    // The wording depends on the system's language, so the expected text is looked up from the
    // code instead of being spelled out.
    EXPECT_NE(digest.error().message.find(os_error_text(digest.error().os_code)), std::string::npos)
        << digest.error().message;
  }
  ::CloseHandle(holder);
}

}  // namespace
}  // namespace korvel
