/*
 * Checks the symlink walk and the file digest against real files in scratch folders, since links,
 * permission bits and system error codes need a real file system. The symlink tests build a tree
 * and ask whether the links below one folder stay under a given root. The digest tests hash a file
 * by path and compare with known values or with the sha256sum tool, which must be on the path.
 * Failures come back as a Result holding the system's error code.
 */
#include "korvel/paths/path_safety.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

#include "korvel/platform/sha256.h"
#include "test_support.h"

namespace korvel {
namespace {

using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

// A target is followed from the link's own folder. From ud/backups/b1, ../.. ends at ud itself and
// is accepted, while ../../../ud2/x ends at <scratch>/ud2/x, which shares only the first letters
// of the root's name and is refused. The jump row expects true although the folder it points to
// holds a link to /etc, so the walk must not pass through links.
TEST(SymlinksInDir, FindsLinksThatLeaveTheRoot) {
  struct Link {
    std::string where, target;  // where: relative to the scratch folder
  };
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<Link> links;
    bool stays_inside;
  };
  // The user-data root is <scratch>/ud, the checked folder <scratch>/ud/backups/b1.
  const std::vector<Case> cases = {
      {"no links", {"ud/backups/b1/a.txt", "ud/backups/b1/sub/b.txt"}, {}, true},
      {"relative link above the root", {}, {{"ud/backups/b1/evil", "../../../../etc"}}, false},
      {"link to a sibling file inside the root", {"ud/backups/b1/a.txt"},
       {{"ud/backups/b1/alias", "a.txt"}}, true},
      {"link to the root itself, relative", {}, {{"ud/backups/b1/up", "../.."}}, true},
      {"absolute link outside", {}, {{"ud/backups/b1/etc", "/etc"}}, false},
      {"link into a folder whose name extends the root's", {"ud2/x"},
       {{"ud/backups/b1/next", "../../../ud2/x"}}, false},
      {"outside link deep below", {"ud/backups/b1/a/b/c/d.txt"},
       {{"ud/backups/b1/a/b/c/out", "/tmp"}}, false},
      {"dangling link inside the root", {}, {{"ud/backups/b1/gone", "nothing-here"}}, true},
      {"links pointing at each other", {},
       {{"ud/backups/b1/ping", "pong"}, {"ud/backups/b1/pong", "ping"}}, true},
      {"link to its own folder", {}, {{"ud/backups/b1/sub/self", "."}}, true},
      {"a linked folder is never entered", {"ud/elsewhere/file"},
       {{"ud/elsewhere/escape", "/etc"}, {"ud/backups/b1/jump", "../../elsewhere"}}, true},
      {"names that are not UTF-8", {"ud/backups/b1/\xff\xfe/file"},
       {{"ud/backups/b1/\xff\xfe/l\xff", "/usr"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Rows without files still need the checked folder to exist, or the answer would be true for
    // want of anything to inspect.
    fs::create_directories(dir / "ud/backups/b1");
    for (const std::string& file : c.files) write_file(dir / file, "x");
    for (const Link& link : c.links) {
      fs::create_directories(fs::path(dir / link.where).parent_path());
      // The target is stored as written and need not exist, which is what makes the dangling and
      // circular rows possible.
      fs::create_symlink(link.target, dir / link.where);
    }
    const Result<bool> checked = check_symlinks_in_dir(dir / "ud/backups/b1", dir / "ud");
    // A Result tests true whenever the call succeeded, even if it holds false, so success and
    // answer are asserted separately.
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(*checked, c.stays_inside);
  }
}

TEST(SymlinksInDir, NothingToInspect) {
  ScratchDir dir;
  write_file(dir / "file", "x");
  fs::create_symlink(dir / "missing", dir / "dangling");
  // A missing folder, a plain file, a dangling link and an empty path all count as having no bad
  // links, not as errors.
  for (const std::string& folder : {dir / "missing", dir / "file", dir / "dangling", std::string()}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(check_symlinks_in_dir(folder, dir.path()), Result<bool>(true));
  }
}

TEST(SymlinksInDir, DeepTreesDoNotExhaustTheStack) {
  ScratchDir dir;
  std::string deep = dir / "ud/b";
  fs::create_directories(deep);
  for (int i = 0; i < 1000; ++i) {
    deep += "/d";
    fs::create_directory(deep);
  }
  // The only outside link sits below 1000 nested folders, so the answer is false only if the walk
  // gets to the very bottom.
  fs::create_symlink("/", deep + "/root");
  const Result<bool> checked = check_symlinks_in_dir(dir / "ud/b", dir / "ud");
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_FALSE(*checked);
}

TEST(SymlinksInDir, AFolderThatCannotBeListedIsAnError) {
  // Root ignores permission bits, so the locked folder would be listed and no error would arise.
  if (testing::running_as_root()) {
    GTEST_SKIP() << "running as root: permissions cannot hide a folder from its listing";
  }
  ScratchDir dir;
  fs::create_directories(dir / "ud/b/locked");
  ::chmod((dir / "ud/b/locked").c_str(), 0);
  // The result is asserted only after the mode is put back, because a failed ASSERT returns at
  // once and would leave the folder locked.
  const Result<bool> checked = check_symlinks_in_dir(dir / "ud/b", dir / "ud");
  ::chmod((dir / "ud/b/locked").c_str(), 0755);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().os_code, EACCES);
}

// Gives an independent digest to compare with. The tool prints 64 hex digits before the file name,
// so reading 64 characters drops the rest. The path goes between single quotes in a shell command
// and must not contain one itself.
std::string sha256sum_of(const std::string& path) {
  const std::string command = "sha256sum '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[65] = {};
  const std::size_t got = std::fread(buffer, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buffer, got);
}

TEST(FileSha256, KnownDigests) {
  struct Case {
    std::string content, digest;
  };
  // The 56-byte text leaves no room in its 64-byte block for the padding and length, which forces
  // a second block.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    write_file(dir / "f", c.content);
    EXPECT_EQ(compute_file_sha256(dir / "f"), Result<std::string>(c.digest));
  }
}

// The sizes lie just below, on and above 65536 bytes, and the last one, 196619, is three such
// pieces plus 11 bytes.
TEST(FileSha256, AgreesWithSha256sumAcrossPieceBoundaries) {
  ScratchDir dir;
  // The fixed seed gives the same bytes on each run. Varied bytes also expose pieces hashed in the
  // wrong order, which a run of one letter would hide.
  std::mt19937 random(7);
  for (const std::size_t size : {std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                 std::size_t{65537}, std::size_t{3 * 65536 + 11}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (char& byte : content) byte = static_cast<char>(random());
    const std::string path = dir / ("f" + std::to_string(size));
    write_file(path, content);
    const Result<std::string> digest = compute_file_sha256(path);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, sha256sum_of(path));
  }
}

TEST(FileSha256, UnreadableInputsReturnTheSystemsError) {
  ScratchDir dir;
  fs::create_directories(dir / "a-folder");
  write_file(dir / "\xff\xfe.bin", "abc");
  struct Case {
    std::string name, path;
    int os_code;
  };
  // The explicit length 4 keeps the NUL and the b in the string. A C call would see that path end
  // at /a, so EINVAL shows that the name is not silently cut short.
  const std::vector<Case> cases = {
      {"missing file", dir / "missing.zip", ENOENT},
      {"a folder", dir / "a-folder", EISDIR},
      {"empty path", "", ENOENT},
      {"name too long", dir / std::string(300, 'z'), ENAMETOOLONG},
      {"NUL byte", dir.path() + std::string("/a\0b", 4), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> digest = compute_file_sha256(c.path);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().os_code, c.os_code);
    EXPECT_NE(digest.error().message.find(os_error_text(c.os_code)), std::string::npos)
        << digest.error().message;
  }
  // File names are plain bytes here, so a name that is not UTF-8 must still open. The digest is
  // that of abc.
  EXPECT_EQ(compute_file_sha256(dir / "\xff\xfe.bin"),
            Result<std::string>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(FileSha256, FileWithoutReadPermission) {
  if (testing::running_as_root()) {
    GTEST_SKIP() << "running as root: a file without read permission is still readable";
  }
  ScratchDir dir;
  write_file(dir / "secret", "x");
  ::chmod((dir / "secret").c_str(), 0);
  // The mode can stay at 0, since deleting a file needs write permission on its folder, not on the
  // file.
  const Result<std::string> digest = compute_file_sha256(dir / "secret");
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().os_code, EACCES);
}

}  // namespace
}  // namespace korvel
