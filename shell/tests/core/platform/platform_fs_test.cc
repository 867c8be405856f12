// The platform layer's file primitives, run against the real file system on
// every platform (natively and, for Windows, under wine).
#include "korvel/platform/platform_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "korvel/paths/runtime_paths.h"
#include "test_support.h"

namespace korvel {
namespace {

using testing::ScratchDir;
using testing::read_file;
using testing::write_file;

// ASSERT_TRUE returns from the function it stands in, so this helper must return void, and a
// failed write ends only the helper. The calling test carries on, already marked as failed.
void write_text(const FileHandle& file, std::string_view text) {
  const Result<void> written = write_all(file, text);
  ASSERT_TRUE(written) << written.error().message;
}

// The writes alternate between handles so that a handle keeping its own position would show. All
// are opened when the file holds 8 bytes; if the second still wrote at offset 8 after "one\n", it
// would replace that line instead of following it.
TEST(PlatformFs, AppendHandlesAndTheirDuplicatesWriteAtTheEnd) {
  ScratchDir dir;
  const std::string log = dir / "logs/supervisor.log";
  write_file(log, "earlier\n");
  Result<FileHandle> first = open_for_append(log);
  Result<FileHandle> second = open_for_append(log);
  ASSERT_TRUE(first && second);
  Result<FileHandle> duplicate = duplicate_handle(*first);
  ASSERT_TRUE(duplicate) << duplicate.error().message;
  write_text(*first, "one\n");
  write_text(*second, "two\n");
  write_text(*duplicate, "three\n");
  write_text(*first, "four\n");
  ASSERT_TRUE(flush_to_disk(*first));
  EXPECT_EQ(read_file(log), "earlier\none\ntwo\nthree\nfour\n");
}

TEST(PlatformFs, AppendCreatesOverwriteTruncatesReadStreams) {
  ScratchDir dir;
  const std::string path = dir / "state.json";
  {
    // The inner blocks end each handle's life before the file is opened again, so the next open
    // sees the finished content.
    Result<FileHandle> created = open_for_append(path);
    ASSERT_TRUE(created) << created.error().message;
    write_text(*created, std::string(1000, 'x'));
  }
  {
    Result<FileHandle> overwritten = open_for_overwrite(path);
    ASSERT_TRUE(overwritten) << overwritten.error().message;
    // Five bytes go over a thousand. Without truncation on open, 995 of the old letters would
    // follow "short" in the read below.
    write_text(*overwritten, "short");
  }
  Result<FileHandle> reader = open_for_read(path);
  ASSERT_TRUE(reader) << reader.error().message;
  std::string content;
  // A two-byte buffer forces several reads: "sh", "or", "t", and then a read of zero bytes, which
  // is how read_some reports the end of the file.
  std::array<std::byte, 2> piece;
  for (;;) {
    Result<std::size_t> got = read_some(*reader, piece);
    ASSERT_TRUE(got) << got.error().message;
    if (*got == 0) break;
    content.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
  EXPECT_EQ(content, "short");
}

TEST(PlatformFs, FoldersAreCreatedListedAndTold) {
  ScratchDir dir;
  const std::string deep = dir / "a/b/c";
  ASSERT_TRUE(create_directories(deep));
  ASSERT_TRUE(create_directories(deep));  // already there: fine
  write_file(dir / "a/file.txt", "x");
  write_file(dir / "a/\xE5\xA4\x87\xE4\xBB\xBD.json", "x");  // 备份.json
  Result<std::vector<std::string>> names = list_directory(dir / "a");
  ASSERT_TRUE(names) << names.error().message;
  // Listing order depends on the file system, so the names are compared as a set. Equality also
  // shows that "." and ".." are left out and that the entries of b are not listed.
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
            (std::set<std::string>{"b", "file.txt", "\xE5\xA4\x87\xE4\xBB\xBD.json"}));
  Result<std::vector<std::string>> empty = list_directory(deep);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EXPECT_TRUE(path_exists(deep));
  EXPECT_TRUE(is_directory(deep));
  EXPECT_TRUE(path_exists(dir / "a/file.txt"));
  EXPECT_FALSE(is_directory(dir / "a/file.txt"));
  EXPECT_FALSE(path_exists(dir / "a/missing"));
  EXPECT_EQ(entry_kind_nofollow(deep), EntryKind::Directory);
  EXPECT_EQ(entry_kind_nofollow(dir / "a/file.txt"), EntryKind::Other);

  // One path lacks its last name, the other goes through a regular file. Systems may give these
  // different codes, so the test asks that the message contain the text for whichever code was
  // returned, not a fixed number.
  for (const std::string& missing : {dir / "a/missing", dir / "a/file.txt/below"}) {
    SCOPED_TRACE(missing);
    const Result<EntryKind> kind = entry_kind_nofollow(missing);
    ASSERT_FALSE(kind);
    EXPECT_NE(kind.error().message.find(os_error_text(kind.error().os_code)), std::string::npos);
    const Result<std::vector<std::string>> listed = list_directory(missing);
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().os_code, 0);
  }
  const Result<void> blocked = create_directories(dir / "a/file.txt/sub");
  ASSERT_FALSE(blocked);
  // The message has to contain the name of the file that stands in the way, so that a user can
  // find what to remove.
  EXPECT_NE(blocked.error().message.find("file.txt"), std::string::npos) << blocked.error().message;
}

TEST(PlatformFs, PipesCarryBytesAndEndWhenTheWritingEndCloses) {
  Result<Pipe> pipe = create_pipe();
  ASSERT_TRUE(pipe) << pipe.error().message;
  // Writing before anyone reads works in one thread only because these few bytes fit in the pipe's
  // buffer. A text larger than the buffer would block here.
  write_text(pipe->write_end, "tasklist output\n");
  // A pipe reports its end only once its last writing end is closed. Without this reset the loop
  // below would wait for ever after reading the text.
  pipe->write_end.reset();
  std::string got;
  std::array<std::byte, 64> piece;
  for (;;) {
    Result<std::size_t> n = read_some(pipe->read_end, piece);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
  EXPECT_EQ(got, "tasklist output\n");
}

TEST(PlatformFs, ReplaceMovesTheNewFileOverTheOld) {
  ScratchDir dir;
  write_file(dir / "x.tmp", "new");
  write_file(dir / "x.json", "old");
  ASSERT_TRUE(replace_file_durably(dir / "x.tmp", dir / "x.json"));
  EXPECT_EQ(read_file(dir / "x.json"), "new");
  EXPECT_FALSE(path_exists(dir / "x.tmp"));
  // The first call moved x.tmp away, so the second has no source. It must fail without harming the
  // target, and its message must name both the source and the destination.
  const Result<void> again = replace_file_durably(dir / "x.tmp", dir / "x.json");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("x.tmp' onto '"), std::string::npos) << again.error().message;
  EXPECT_EQ(read_file(dir / "x.json"), "new");
}

TEST(PlatformFs, CanonicalPathsDecideWhetherTwoPathsNameOneFile) {
  ScratchDir dir;
  write_file(dir / "app/shell.exe", "x");
  write_file(dir / "app/other.exe", "x");
  const Result<std::string> canonical = canonical_path(dir / "app/shell.exe");
  ASSERT_TRUE(canonical) << canonical.error().message;
  EXPECT_TRUE(is_absolute_path(*canonical));
  EXPECT_TRUE(path_exists(*canonical));
  // The two results are compared whole, so a failure on the roundabout spelling would also fail
  // the test.
  EXPECT_EQ(canonical_path(dir / "app/../app/./shell.exe"), canonical);

  EXPECT_TRUE(same_path(dir / "app/shell.exe", dir / "app/../app/shell.exe"));
  EXPECT_FALSE(same_path(dir / "app/shell.exe", dir / "app/other.exe"));
  // Paths that do not exist are compared as written.
  EXPECT_TRUE(same_path(dir / "app/missing.exe", dir / "app/./missing.exe"));
  // For a missing path "." is dropped but ".." is kept as a name. Folding "app/.." as text could
  // be wrong where app is a link, and there is no file to ask.
  EXPECT_FALSE(same_path(dir / "app/missing.exe", dir / "app/../app/missing.exe"));

  const Result<std::string> missing = canonical_path(dir / "app/missing.exe");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing.exe"), std::string::npos);
}

}  // namespace
}  // namespace korvel
