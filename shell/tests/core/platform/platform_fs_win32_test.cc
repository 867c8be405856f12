// The Windows file primitives where Windows differs: letter case, the
// verbatim form, long paths, names that are not text, handle inheritance,
// reparse points (symbolic links and junctions) and the system's messages.
#include "korvel/platform/platform_fs.h"

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "korvel/paths/path_safety.h"
#include "korvel/platform/reparse_data.h"
#include "korvel/paths/runtime_paths.h"
#include "korvel/text/utf16_text.h"
#include "korvel/text/utf8_text.h"
#include "test_support.h"

namespace korvel {
namespace {

using testing::ScratchDir;
using testing::read_file;
using testing::write_file;

// Converts through WTF-8 so that names with unpaired surrogates can be passed on too. Each UTF-16
// unit becomes one wchar_t, which is 16 bits wide on Windows. A path that cannot be converted
// gives an empty string.
std::wstring wide(std::string_view path_text) {
  const std::optional<std::u16string> units = utf16_from_wtf8(path_text);
  return units ? std::wstring(units->begin(), units->end()) : std::wstring();
}

// The same path with the drive letter and every name in other letters' case.
std::string other_case(std::string path) {
  // Only ASCII letters change. The bytes of a multi-byte UTF-8 character lie outside both ranges,
  // so such characters stay whole.
  for (char& c : path) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return path;
}

// If the query itself fails, the expectation records it and the flags stay 0, so the answer is
// then false and proves nothing by itself.
bool inheritable(const FileHandle& file) {
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(file.get()), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

// An inherited handle would keep the log open for as long as a child process runs. The duplicate
// is checked separately because inheritance is set on each handle and not on the file.
TEST(PlatformFsWin32, HandlesAreNeverInheritedAndLeaveTheFileToOthers) {
  ScratchDir dir;
  const std::string path = dir / "supervisor.log";
  Result<FileHandle> append = open_for_append(path);
  ASSERT_TRUE(append);
  Result<FileHandle> duplicate = duplicate_handle(*append);
  Result<FileHandle> read = open_for_read(path);
  Result<FileHandle> overwrite = open_for_overwrite(dir / "other.json");
  ASSERT_TRUE(duplicate && read && overwrite);
  EXPECT_FALSE(inheritable(*append));
  EXPECT_FALSE(inheritable(*duplicate));
  EXPECT_FALSE(inheritable(*read));
  EXPECT_FALSE(inheritable(*overwrite));

  // Other programs may read, write and delete the log while the shell has it open.
  const HANDLE other = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ |
                                     FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  ::CloseHandle(other);
  // Deleting succeeds only if every open handle on the file shares delete access, so this covers
  // the append handle, its duplicate and the read handle, which are all still open here. The
  // handle opened just above is closed first.
  EXPECT_TRUE(::DeleteFileW(wide(path).c_str()));
}

TEST(PlatformFsWin32, DriveLetterAndNameCaseUnderWindowsRules) {
  ScratchDir dir;
  const std::string exe = dir / "App/X.exe";
  write_file(exe, "x");
  const Result<std::string> canonical = canonical_path(exe);
  ASSERT_TRUE(canonical) << canonical.error().message;
  // The verbatim form of the same drive.
  EXPECT_TRUE(canonical->starts_with("\\\\?\\")) << *canonical;
  // The prefix check alone would also accept a verbatim network or volume path; parsing shows that
  // a drive letter follows.
  EXPECT_EQ(parse_path(*canonical).prefix.kind, PathPrefixKind::VerbatimDrive) << *canonical;
  // The canonical form takes its letters from the file system and not from the caller, so both
  // spellings give one string.
  EXPECT_EQ(canonical_path(other_case(exe)), canonical);

  // An existing file: the file system answers, whatever the letters' case.
  EXPECT_TRUE(same_path(exe, other_case(exe)));
  // A missing one: drive letters match in either case, names exactly.
  const std::string missing = dir / "App/Missing.exe";
  // This call changes the case of the drive and the names together, and the names decide the
  // answer. The next check changes the drive letter alone.
  EXPECT_FALSE(same_path(missing, other_case(missing)));
  std::string drive_only = missing;
  // Flipping bit 0x20 switches the case of an ASCII letter: 'C' (0x43) becomes 'c' (0x63). This
  // relies on the scratch path starting with its drive letter.
  drive_only[0] = static_cast<char>(drive_only[0] ^ 0x20);
  EXPECT_TRUE(same_path(missing, drive_only));
  EXPECT_FALSE(same_path(exe, missing));
}

TEST(PlatformFsWin32, PathsLongerThanTheClassicLimit) {
  ScratchDir dir;
  std::string deep = dir.path();
  // Each round adds a backslash and 50 copies of one letter, so every name stays well below the
  // 255-unit limit while the whole path passes MAX_PATH (260). From 60 characters, 11 rounds give
  // 621.
  for (int i = 0; deep.size() < 600; ++i) deep += "\\" + std::string(50, static_cast<char>('a' + i));
  ASSERT_TRUE(create_directories(deep));
  const std::string file = deep + "\\package.zip";
  write_file(file, "abc");
  EXPECT_TRUE(path_exists(file));
  EXPECT_TRUE(is_directory(deep));
  EXPECT_EQ(entry_kind_nofollow(file), EntryKind::Other);
  EXPECT_EQ(list_directory(deep), (std::vector<std::string>{"package.zip"}));
  // This is the well-known SHA-256 of "abc", so a match shows that the hashing code also opened
  // the long path and read the whole file.
  EXPECT_EQ(compute_file_sha256(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Forward slashes and "." / ".." spellings reach the same file.
  std::string forward = file;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  EXPECT_TRUE(path_exists(forward));
  // The path steps up from the last folder and back into it by name. Windows takes a path in
  // "\\?\" form literally, so if long paths are opened in that form, these parts have to be
  // resolved beforehand.
  EXPECT_TRUE(path_exists(deep + "\\.\\..\\" + *file_name(deep) + "\\package.zip"));

  const Result<std::string> canonical = canonical_path(file);
  // The skip needs both this one error code and wine. Any other error, or the same one on Windows,
  // goes on to the assertion and fails.
  if (!canonical && canonical.error().os_code == ERROR_MORE_DATA && testing::running_under_wine()) {
    GTEST_SKIP() << "wine's GetFinalPathNameByHandleW cannot return names longer than MAX_PATH: "
                 << canonical.error().message.substr(canonical.error().message.rfind(':') + 2);
  }
  ASSERT_TRUE(canonical) << canonical.error().message;
  EXPECT_TRUE(same_path(file, *canonical));
  EXPECT_TRUE(same_path(forward, file));
}

TEST(PlatformFsWin32, NamesThatAreNotTextNeverReachTheSystem) {
  ScratchDir dir;
  struct Case {
    std::string path, text;
  };
  // The byte 0xFF never occurs in UTF-8, and C0 AF is an overlong spelling of "/", which a lax
  // decoder would turn into a separator. The last case gives its length, 4, because a plain C
  // string would end at the NUL.
  const std::vector<Case> cases = {
      {dir / "bad\xff.json", "not valid Unicode"},
      {dir / "overlong\xC0\xAF.json", "not valid Unicode"},
      {dir.path() + std::string("\\a\0b", 4), "NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Appending and overwriting create missing files. A name that was cut at the NUL or repaired
    // instead of refused would therefore leave an entry, which the empty listing at the end rules
    // out.
    for (const Result<FileHandle>& opened : {open_for_read(c.path), open_for_append(c.path), open_for_overwrite(c.path)}) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().os_code, ERROR_INVALID_NAME);
      EXPECT_NE(opened.error().message.find(c.text), std::string::npos) << opened.error().message;
    }
    EXPECT_FALSE(path_exists(c.path));
    EXPECT_FALSE(create_directories(c.path));
  }
  EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{}));
}

TEST(PlatformFsWin32, NamesWithUnpairedSurrogatesSurviveTheRoundTrip) {
  ScratchDir dir;
  // The literal is split because a hex escape takes all the hex digits that follow it, and "b" is
  // one: "\x80b" would be read as a single escape.
  const std::string name = "a\xED\xA0\x80" "b";  // "a", U+D800 alone, "b"
  const Result<void> made = create_directories(dir / name);
  if (!made && testing::running_under_wine()) {
    GTEST_SKIP() << "wine cannot store a name with an unpaired surrogate in its Unix file system: "
                 << made.error().message;
  }
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{name}));
  EXPECT_TRUE(is_directory(dir / name));
  // For display the three bytes of the lone surrogate become one U+FFFD, which keeps messages
  // valid UTF-8. The quoted text is therefore no longer a path that opens the folder.
  EXPECT_EQ(quoted_for_message(dir / name), "'" + dir.path() + "\\a\xEF\xBF\xBD" "b'");
}

TEST(PlatformFsWin32, SystemMessagesComeFromTheSystem) {
  for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
    SCOPED_TRACE(code);
    const std::string text = os_error_text(static_cast<int>(code));
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "Unknown error");
    // Windows ends its own message texts with a line break. It has to be gone, because the text is
    // placed in the middle of a line, before "(os error ...)".
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_EQ(os_error(static_cast<int>(code), "cannot open 'x'").message,
              "cannot open 'x': " + text + " (os error " + std::to_string(code) + ")");
  }
  ScratchDir dir;
  const Result<FileHandle> missing = open_for_read(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing.error().message, "cannot open '" + (dir / "missing.json") + "': " +
                                         os_error_text(ERROR_FILE_NOT_FOUND) + " (os error 2)");
  write_file(dir / "plain.txt", "x");
  // A plain file is an error here and not an empty target, and the system's own code tells it
  // apart from a missing file.
  const Result<std::string> not_a_link = read_link_target(dir / "plain.txt");
  ASSERT_FALSE(not_a_link);
  EXPECT_EQ(not_a_link.error().os_code, ERROR_NOT_A_REPARSE_POINT);
}

// --- Reparse points ---------------------------------------------------------

// A directory junction at `link` (an empty folder is made) pointing to the
// absolute folder `target`, as mklink /J makes one.
DWORD make_junction(const std::string& link, const std::string& target) {
  // The junction data is attached to a folder that must already exist. Every failure comes back as
  // a Windows error code, and one after this point leaves the plain empty folder behind.
  if (!::CreateDirectoryW(wide(link).c_str(), nullptr)) return ::GetLastError();
  const std::wstring substitute = L"\\??\\" + wide(target);
  const std::wstring print = wide(target);
  // Eight bytes of header, eight of name offsets and lengths, then both names with a terminating
  // zero each, two bytes per unit. For the target C:\d that is 8 + 8 + (8 + 4 + 2) * 2 = 44. The
  // vector starts out zeroed, which supplies the terminators and the reserved field at offset 6.
  std::vector<std::byte> data(8 + 8 + (substitute.size() + print.size() + 2) * 2);
  auto put16 = [&](std::size_t at, std::size_t value) {
    data[at] = static_cast<std::byte>(value & 0xFF);
    data[at + 1] = static_cast<std::byte>((value >> 8) & 0xFF);
  };
  put16(0, kReparseTagMountPoint & 0xFFFF);
  put16(2, kReparseTagMountPoint >> 16);
  // The length field leaves out the 8-byte header: 36 for the 44 bytes above. Windows refuses data
  // whose length does not fit the buffer.
  put16(4, data.size() - 8);
  put16(8, 0);
  put16(10, substitute.size() * 2);
  // Name lengths leave out the terminator, but offsets must step over it. With C:\d the substitute
  // name has length 16 and the print name starts at 18, with length 8.
  put16(12, (substitute.size() + 1) * 2);
  put16(14, print.size() * 2);
  std::memcpy(data.data() + 16, substitute.data(), substitute.size() * 2);
  std::memcpy(data.data() + 16 + (substitute.size() + 1) * 2, print.data(), print.size() * 2);
  // A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT
  // makes the handle refer to the folder itself and not to anything it leads to.
  const HANDLE folder = ::CreateFileW(wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return ::GetLastError();
  DWORD returned = 0;
  const BOOL set = ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                                     nullptr, 0, &returned, nullptr);
  // The error is read before CloseHandle, which may change the thread's last error.
  const DWORD error = set ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(folder);
  return error;
}

// A symbolic link, as mklink makes one (without administrator rights where
// developer mode allows it).
DWORD make_symlink(const std::string& link, const std::string& target, bool folder) {
  // Windows records in the link whether it leads to a folder, so the caller has to say so; it is
  // not worked out from the target.
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!::CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(), flags)) return ::GetLastError();
  // Some systems answer success without making anything.
  return ::GetFileAttributesW(wide(link).c_str()) == INVALID_FILE_ATTRIBUTES &&
                 ::GetLastError() == ERROR_FILE_NOT_FOUND
             ? ERROR_NOT_SUPPORTED
             : ERROR_SUCCESS;
}

// This is a macro because GTEST_SKIP and FAIL return from the function they stand in; in a helper
// function the test would run on without its link. Under wine any error skips, a missing privilege
// skips elsewhere, and anything else fails. The second argument must be a string literal, since it
// is joined to its neighbours, and the first is evaluated more than once, so pass a variable.
#define SKIP_WITHOUT_LINKS(error, what)                                                                     \
  do {                                                                                                       \
    if ((error) != ERROR_SUCCESS) {                                                                          \
      if (testing::running_under_wine()) {                                                                   \
        GTEST_SKIP() << "wine cannot make " what " (reparse points are not supported: os error " << (error) \
                     << "); this runs on Windows only";                                                     \
      }                                                                                                      \
      if ((error) == ERROR_PRIVILEGE_NOT_HELD) {                                                             \
        GTEST_SKIP() << "making " what " needs developer mode or administrator rights here";                \
      }                                                                                                      \
      FAIL() << "cannot make " what ": os error " << (error);                                               \
    }                                                                                                        \
  } while (false)

TEST(ReparsePoints, JunctionsAndSymbolicLinksAreLinksWithTheirTargets) {
  ScratchDir dir;
  write_file(dir / "data/inside.txt", "x");
  const DWORD junction = make_junction(dir / "junction", dir / "data");
  SKIP_WITHOUT_LINKS(junction, "a directory junction");
  // A relative target counts from the folder that holds the link, here the scratch folder itself.
  const DWORD symlink = make_symlink(dir / "relative", "data\\inside.txt", false);
  SKIP_WITHOUT_LINKS(symlink, "a symbolic link");

  EXPECT_EQ(entry_kind_nofollow(dir / "junction"), EntryKind::Link);
  EXPECT_EQ(entry_kind_nofollow(dir / "relative"), EntryKind::Link);
  EXPECT_EQ(read_link_target(dir / "junction"), dir / "data");
  EXPECT_EQ(read_link_target(dir / "relative"), "data\\inside.txt");
  // Following the links reaches their targets.
  EXPECT_TRUE(is_directory(dir / "junction"));
  EXPECT_TRUE(same_path(dir / "junction/inside.txt", dir / "data/inside.txt"));
  EXPECT_TRUE(same_path(dir / "relative", dir / "data/inside.txt"));
}

TEST(ReparsePoints, LinkCheckStopsAtLinksLeavingTheRootAndNeverEntersOne) {
  ScratchDir dir;
  const std::string root = dir / "KorvelTendly";
  write_file(root + "\\backups\\b1\\backup_manifest.json", "{}");
  write_file(root + "\\runtime\\current.txt", "x");
  // This target lies outside the scanned backups folder but inside the root. It is accepted
  // because the second argument sets the boundary, not the folder being scanned.
  DWORD made = make_junction(root + "\\backups\\b1\\to-runtime", root + "\\runtime");
  SKIP_WITHOUT_LINKS(made, "a directory junction");
  made = make_junction(root + "\\backups\\b1\\to-root", root);  // the root itself: a cycle, never entered
  SKIP_WITHOUT_LINKS(made, "a directory junction");
  EXPECT_EQ(check_symlinks_in_dir(root + "\\backups", normalize_path(root)), true);

  // The folder "elsewhere" is never created, so the refusal has to come from where the link points
  // and not from anything found there.
  made = make_junction(root + "\\backups\\b1\\outside", dir / "elsewhere");
  SKIP_WITHOUT_LINKS(made, "a directory junction");
  EXPECT_EQ(check_symlinks_in_dir(root + "\\backups", normalize_path(root)), false);
  // RemoveDirectoryW removes the junction itself and not its target. It has to go, or the next
  // check would be false because of it and would say nothing about the symbolic link.
  ASSERT_TRUE(::RemoveDirectoryW(wide(root + "\\backups\\b1\\outside").c_str()));

  // Counted from b1, the four steps lead to backups, the root, the scratch folder and that
  // folder's parent. The third already leaves the root, so a relative target must be resolved
  // against the link's own folder to be caught.
  made = make_symlink(root + "\\backups\\b1\\windows", "..\\..\\..\\..\\Windows", true);
  SKIP_WITHOUT_LINKS(made, "a symbolic link");
  EXPECT_EQ(check_symlinks_in_dir(root + "\\backups", normalize_path(root)), false);
}

}  // namespace
}  // namespace korvel
