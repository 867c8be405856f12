#pragma once
// File-system primitives of the platform layer. Each platform implements
// them in its own file (platform_fs_posix.cc, platform_fs_win32.cc). Paths
// are path text as described in path_rules.h. Every failure carries the
// operating system's error text and code, and names the path.
//
// Handles opened here are never inherited by child processes unless the
// process starter hands them over explicitly.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/platform/file_handle.h"
#include "korvel/result.h"

namespace korvel {

// Creates the folder and every missing ancestor; an existing folder is fine.
Result<void> create_directories(std::string_view path);

// Opens for appending, creating the file when missing. Other processes may
// read, write and delete the file meanwhile. Every write lands at the end.
Result<FileHandle> open_for_append(std::string_view path);

// Creates the file for writing or truncates an existing one (shared like
// open_for_append).
Result<FileHandle> open_for_overwrite(std::string_view path);

// Opens an existing file for reading.
Result<FileHandle> open_for_read(std::string_view path);

// Writes every byte, retrying short writes and interruptions.
Result<void> write_all(const FileHandle& file, std::string_view bytes);

// Reads up to buffer.size() bytes; 0 means end of file.
Result<std::size_t> read_some(const FileHandle& file, std::span<std::byte> buffer);

// Forces the file's data to disk (fsync / FlushFileBuffers).
Result<void> flush_to_disk(const FileHandle& file);

// A second handle to the same open file, with the same access.
Result<FileHandle> duplicate_handle(const FileHandle& file);

// An anonymous pipe: the reading end first, then the writing end. Neither is
// inherited; a process starter hands the writing end to a child explicitly.
struct Pipe {
  FileHandle read_end;
  FileHandle write_end;
};
Result<Pipe> create_pipe();

// Renames `from` onto `to`, replacing an existing file, and returns only once
// the rename itself is durable (POSIX: rename, then fsync of the folder;
// Windows: MoveFileExW with REPLACE_EXISTING | WRITE_THROUGH).
Result<void> replace_file_durably(std::string_view from, std::string_view to);

// An entry of any kind exists at `path` (links followed).
bool path_exists(std::string_view path);

// `path` is a directory (links followed).
bool is_directory(std::string_view path);

// `path` is a regular file (links followed).
bool is_regular_file(std::string_view path);

// The file's size in bytes from its metadata (links followed). Fails with
// "cannot read the metadata of '<path>'" and the system's error.
Result<std::uint64_t> file_size(std::string_view path);

// Deletes a file; a missing file or any other failure is ignored.
void remove_file_quietly(std::string_view path);

// Names of a folder's entries without "." and "..", in the order the system
// lists them.
Result<std::vector<std::string>> list_directory(std::string_view path);

enum class EntryKind {
  Link,       // a link that must never be entered (symbolic link; on Windows
              // also a junction: any name-surrogate reparse point)
  Directory,  // a real folder
  Other,      // a file or anything else
};

// What the entry itself is, without following a link.
Result<EntryKind> entry_kind_nofollow(std::string_view path);

// The target text stored in a link.
Result<std::string> read_link_target(std::string_view path);

// The absolute path with every link resolved; fails when the path does not
// exist. Windows returns the verbatim form (\\?\C:\...).
Result<std::string> canonical_path(std::string_view path);

}  // namespace korvel
