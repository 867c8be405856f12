// File-system primitives on Windows. Paths arrive as path text (WTF-8) and
// reach the W functions as UTF-16; long paths take the verbatim form. Every
// handle opened here is non-inheritable (no SECURITY_ATTRIBUTES asks for
// inheritance), so a child only ever gets the handles its starter hands over.

#include <windows.h>
#include <winioctl.h>

#include <memory>
#include <string>
#include <vector>

#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/platform/reparse_data.h"
#include "korvel/text/utf8_text.h"
#include "platform/win32_text.h"

namespace korvel {
namespace {

using win32::fail_win32;
using win32::handle_of;
using win32::native_of;
using win32::wide_path;

// Sharing includes deletion, so others can still rename or remove a file while a handle from here
// is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Writes with this access always land at the end of the file, also when
// several handles or processes append at once.
constexpr DWORD kAppendAccess = FILE_APPEND_DATA | SYNCHRONIZE;
// Largest piece handed to one WriteFile / ReadFile (their sizes are DWORDs).
constexpr std::size_t kMaxPiece = 1u << 30;

std::string describe(std::string_view action, std::string_view path) {
  return std::string(action) + " " + quoted_for_message(path);
}

HANDLE raw(const FileHandle& file) { return handle_of(file.get()); }

Result<FileHandle> open_with(std::string_view path, DWORD access, DWORD disposition, DWORD flags,
                             std::string_view action) {
  Result<std::wstring> wide = wide_path(path, action);
  if (!wide) return std::unexpected(wide.error());
  const HANDLE handle = ::CreateFileW(wide->c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // The error code is saved before the message is built, because calls made on the way could
    // overwrite the thread's last error. The other functions here keep the same order.
    const DWORD error = ::GetLastError();
    return fail_win32(error, describe(action, path));
  }
  return FileHandle(native_of(handle));
}

// The common result of the ways metadata_of can learn about an entry: an open handle or the folder
// listing.
struct Metadata {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;  // meaningful only with FILE_ATTRIBUTE_REPARSE_POINT
};

// Metadata of `path`, of the entry itself when `follow` is false. An entry
// that another process holds open without sharing cannot be opened even for
// metadata; the directory listing still tells about the entry itself then.
Result<Metadata> metadata_of(std::string_view path, bool follow, std::string_view action) {
  Result<std::wstring> wide = wide_path(path, action);
  if (!wide) return std::unexpected(wide.error());
  // Folders can be opened only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT stops
  // at a link instead of opening its target.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // Access 0 is enough to query metadata and needs no right to read the contents.
  const HANDLE handle = ::CreateFileW(wide->c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      WIN32_FIND_DATAW found{};
      // This search reads the entry from its parent folder and does not open the entry itself, so
      // the other process's sharing mode does not matter.
      const HANDLE search = ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                               nullptr, 0);
      if (search != INVALID_HANDLE_VALUE) {
        ::FindClose(search);
        // dwReserved0 holds a reparse tag only when the reparse attribute is set, so the attribute
        // is tested first. For a link that should be followed, the sharing violation is still
        // reported.
        const bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                          reparse_tag_is_name_surrogate(found.dwReserved0);
        // A link's own entry says nothing about its target.
        if (!follow || !link) return Metadata{found.dwFileAttributes, found.dwReserved0};
      }
    }
    return fail_win32(error, describe(action, path));
  }
  // `owned` takes over the handle, while the raw value stays in use for the queries below.
  FileHandle owned(native_of(handle));
  FILE_ATTRIBUTE_TAG_INFO tag_info{};
  if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag_info, sizeof tag_info)) {
    return Metadata{tag_info.FileAttributes, tag_info.ReparseTag};
  }
  // Fallback for file systems that do not answer the tag query. This structure carries no reparse
  // tag, so 0 is returned for it.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    const DWORD error = ::GetLastError();
    return fail_win32(error, describe(action, path));
  }
  return Metadata{info.dwFileAttributes, 0};
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// Works from the full path upwards: with only "C:\a" present, creating "C:\a\b\c" reports a
// missing path, the recursive call makes "C:\a\b", and the second attempt makes the last folder.
Result<void> create_directories(std::string_view path) {
  if (path.empty()) return {};
  Result<std::wstring> wide = wide_path(path, "cannot create folder");
  if (!wide) return std::unexpected(wide.error());
  if (::CreateDirectoryW(wide->c_str(), nullptr)) return {};
  DWORD error = ::GetLastError();
  if (error == ERROR_PATH_NOT_FOUND) {
    const std::optional<std::string> parent = parent_path(path);
    // Without these conditions a path that has no shorter parent would recurse without end.
    if (parent && !parent->empty() && !paths_equal(*parent, path)) {
      if (auto made = create_directories(*parent); !made) return made;
      if (::CreateDirectoryW(wide->c_str(), nullptr)) return {};
      // The second attempt's error replaces the first, so the check below also accepts a folder
      // that someone else created in between.
      error = ::GetLastError();
    }
  }
  // A drive's root answers "access denied" rather than "already exists".
  if ((error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) && is_directory(path)) return {};
  return fail_win32(error, describe("cannot create folder", path));
}

Result<FileHandle> open_for_append(std::string_view path) {
  // OPEN_ALWAYS creates a missing file and keeps the contents of an existing one.
  return open_with(path, kAppendAccess, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, "cannot open for appending");
}

Result<FileHandle> open_for_overwrite(std::string_view path) {
  // CREATE_ALWAYS empties an existing file as soon as it is opened, before anything is written.
  return open_with(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, "cannot create");
}

Result<FileHandle> open_for_read(std::string_view path) {
  return open_with(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, "cannot open");
}

Result<void> write_all(const FileHandle& file, std::string_view bytes) {
  while (!bytes.empty()) {
    // The limit is applied before the cast, as a size of exactly 4 GiB would otherwise become 0.
    // With it, 5 GiB go out in five pieces of 1 GiB.
    const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kMaxPiece));
    DWORD written = 0;
    if (!::WriteFile(raw(file), bytes.data(), piece, &written, nullptr)) {
      const DWORD error = ::GetLastError();
      return fail_win32(error, "cannot write");
    }
    // A successful call that wrote nothing would leave `bytes` unchanged and repeat forever, so it
    // is turned into an error.
    if (written == 0) return fail_win32(ERROR_WRITE_FAULT, "cannot write");
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::size_t> read_some(const FileHandle& file, std::span<std::byte> buffer) {
  // A buffer above 1 GiB is filled only in part by one call. Callers must accept short reads and
  // treat 0 as the end.
  const DWORD piece = static_cast<DWORD>(std::min(buffer.size(), kMaxPiece));
  DWORD got = 0;
  if (!::ReadFile(raw(file), buffer.data(), piece, &got, nullptr)) {
    const DWORD error = ::GetLastError();
    // The writing end of a pipe was closed: that is a pipe's end of file.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return fail_win32(error, "cannot read");
  }
  return got;
}

Result<void> flush_to_disk(const FileHandle& file) {
  // FlushFileBuffers needs write access, so a handle from open_for_read is refused.
  if (!::FlushFileBuffers(raw(file))) {
    const DWORD error = ::GetLastError();
    return fail_win32(error, "cannot flush to disk");
  }
  return {};
}

Result<FileHandle> duplicate_handle(const FileHandle& file) {
  HANDLE copy = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  // Source and target process are both this one. DUPLICATE_SAME_ACCESS makes the access argument
  // of 0 irrelevant, and FALSE keeps the copy from being inherited.
  if (!::DuplicateHandle(self, raw(file), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    const DWORD error = ::GetLastError();
    return fail_win32(error, "cannot duplicate file handle");
  }
  return FileHandle(native_of(copy));
}

Result<Pipe> create_pipe() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // Size 0 leaves the pipe's buffer size to the system.
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) {
    const DWORD error = ::GetLastError();
    return fail_win32(error, "cannot create a pipe");
  }
  return Pipe{FileHandle(native_of(read_end)), FileHandle(native_of(write_end))};
}

// Copying is not among the move flags, so a target on another volume fails instead of being
// replaced by a slow, non-atomic copy. The contents of `from` need their own flush_to_disk
// beforehand.
Result<void> replace_file_durably(std::string_view from, std::string_view to) {
  Result<std::wstring> source = wide_path(from, "cannot rename");
  if (!source) return std::unexpected(source.error());
  Result<std::wstring> target = wide_path(to, "cannot rename onto");
  if (!target) return std::unexpected(target.error());
  // WRITE_THROUGH: the call returns only once the rename is on disk.
  if (!::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    return fail_win32(error, describe("cannot rename", from) + " onto " + quoted_for_message(to));
  }
  return {};
}

// Follows links, so a link with a missing target does not exist by this test. The action text is
// empty because the error is thrown away.
bool path_exists(std::string_view path) { return metadata_of(path, true, "").has_value(); }

bool is_directory(std::string_view path) {
  const Result<Metadata> meta = metadata_of(path, true, "");
  return meta && (meta->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<std::vector<std::string>> list_directory(std::string_view path) {
  // The check must come first: back() below needs at least one character, and an empty path would
  // otherwise become a pattern for the root of the current drive.
  if (path.empty()) return fail_win32(ERROR_PATH_NOT_FOUND, describe("cannot list folder", path));
  std::string pattern(path);
  // "C:\data" becomes "C:\data\*", while "C:\" becomes "C:\*" without a doubled separator.
  if (!is_separator(pattern.back())) pattern += '\\';
  pattern += '*';
  Result<std::wstring> wide = wide_path(pattern, "cannot list folder");
  if (!wide) return std::unexpected(wide.error());
  WIN32_FIND_DATAW found{};
  const HANDLE search =
      ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // The root of an empty drive has not even "." and "..".
    if (error == ERROR_FILE_NOT_FOUND && is_directory(path)) return names;
    return fail_win32(error, describe("cannot list folder", path));
  }
  // Search handles must be released with FindClose, not CloseHandle. The guard is set up after the
  // INVALID_HANDLE_VALUE check, so it only ever holds a real search, and it also covers the error
  // return in the loop.
  std::unique_ptr<void, decltype(&::FindClose)> closer(search, ::FindClose);
  for (;;) {
    // FindFirstFileExW has already delivered the first entry, so each pass uses `found` before it
    // asks for the next one.
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(win32::path_text(name));
    if (!::FindNextFileW(search, &found)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NO_MORE_FILES) break;
      return fail_win32(error, describe("cannot read an entry of folder", path));
    }
  }
  return names;
}

Result<EntryKind> entry_kind_nofollow(std::string_view path) {
  Result<Metadata> meta = metadata_of(path, false, "cannot read metadata of");
  if (!meta) return std::unexpected(meta.error());
  // Links are tested before folders because a junction or folder link carries the directory
  // attribute too. Reparse points whose tag does not stand for another name are classed like
  // ordinary entries.
  if ((meta->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && reparse_tag_is_name_surrogate(meta->reparse_tag)) {
    return EntryKind::Link;
  }
  if ((meta->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Directory;
  return EntryKind::Other;
}

Result<std::string> read_link_target(std::string_view path) {
  // The link itself has to be opened, since a handle to its target would have no link data to
  // give. Reading that data needs no access rights, hence 0.
  Result<FileHandle> link =
      open_with(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, "cannot read link");
  if (!link) return std::unexpected(link.error());
  // This is the largest size the system allows for reparse data, so one call is enough and no
  // growing loop is needed.
  std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(raw(*link), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &got, nullptr)) {
    const DWORD error = ::GetLastError();
    return fail_win32(error, describe("cannot read link", path));
  }
  // Only the `got` bytes that were filled in are passed on, so the parser's bounds checks do not
  // take the zeroed rest of the buffer for data.
  Result<std::string> target = link_target_from_reparse_data(std::span<const std::byte>(data.data(), got));
  if (!target) return fail(describe("cannot read link", path) + ": " + target.error().message);
  return target;
}

Result<std::string> canonical_path(std::string_view path) {
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so links are followed and the handle refers to
  // the final file or folder, which must exist.
  Result<FileHandle> file = open_with(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, "cannot resolve");
  if (!file) return std::unexpected(file.error());
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(raw(*file), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      const DWORD error = ::GetLastError();
      return fail_win32(error, describe("cannot resolve", path));
    }
    // On success `n` leaves out the NUL and is below the size. With a 260-unit buffer, a path of
    // 300 units first returns 301; after the resize the second call returns 300 and fits.
    if (n < buffer.size()) {
      buffer.resize(n);
      return win32::path_text(buffer);
    }
    buffer.resize(n);  // n counts the terminating NUL when the buffer was short
  }
}

}  // namespace korvel
