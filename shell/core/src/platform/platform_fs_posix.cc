/*
 * Carries out the file-system operations with POSIX calls and turns failures into errors built
 * from errno. Paths from callers pass through c_path before they reach the kernel, and new
 * descriptors are wrapped in FileHandle and marked close-on-exec, so a program started by exec
 * does not inherit them. For a durable replacement, the caller writes the new file, calls
 * flush_to_disk on it and only then replace_file_durably, which syncs the folder but not the
 * file's contents.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

std::string describe(std::string_view action, std::string_view path) {
  return std::string(action) + " " + quoted_for_message(path);
}

// The path as a C string; paths with a NUL byte cannot reach the kernel
// intact and are refused instead of being cut short.
Result<std::string> c_path(std::string_view path, std::string_view action) {
  if (path.find('\0') != std::string_view::npos) {
    return fail_os(EINVAL, describe(action, path) + " (the path holds a NUL byte)");
  }
  return std::string(path);
}

int fd_of(const FileHandle& file) { return static_cast<int>(file.get()); }

Result<FileHandle> open_with(std::string_view path, int flags, std::string_view action) {
  auto p = c_path(path, action);
  if (!p) return std::unexpected(p.error());
  int fd;
  do {
    // The mode matters only with O_CREAT and is narrowed by the umask. A signal can interrupt an
    // open that blocks, on a FIFO for instance, hence the retry on EINTR.
    fd = ::open(p->c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_os(errno, describe(action, path));
  return FileHandle(fd);
}

Result<void> sync_folder(std::string_view folder) {
  // replace_file_durably passes an empty folder when the target has no parent; that means the
  // current folder, which open would not accept as "".
  const std::string dir = folder.empty() ? std::string(".") : std::string(folder);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_os(errno, describe("cannot open folder", dir) + " to sync it");
  FileHandle handle(fd);
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    // EINVAL / ENOTSUP: the file system cannot sync folders at all.
    return fail_os(errno, describe("cannot sync folder", dir));
  }
  return {};
}

}  // namespace

// Tries the whole path first and climbs only when a parent is missing. With only "a" present,
// "a/b/c" fails with ENOENT, the recursive call makes "a/b", and the second mkdir makes "a/b/c".
Result<void> create_directories(std::string_view path) {
  if (path.empty()) return {};
  auto p = c_path(path, "cannot create folder");
  if (!p) return std::unexpected(p.error());
  if (::mkdir(p->c_str(), 0777) == 0) return {};
  int err = errno;
  // EEXIST is also the answer when a plain file has the name, so the kind is checked. A folder
  // that another process made in the meantime counts as success.
  if (err == EEXIST && is_directory(path)) return {};
  if (err == ENOENT) {
    const std::optional<std::string> parent = parent_path(path);
    // These conditions end the recursion where no shorter parent is left.
    if (parent && !parent->empty() && *parent != path) {
      if (auto made = create_directories(*parent); !made) return made;
      if (::mkdir(p->c_str(), 0777) == 0) return {};
      err = errno;
      if (err == EEXIST && is_directory(path)) return {};
    }
  }
  return fail_os(err, describe("cannot create folder", path));
}

Result<FileHandle> open_for_append(std::string_view path) {
  return open_with(path, O_WRONLY | O_APPEND | O_CREAT, "cannot open for appending");
}

Result<FileHandle> open_for_overwrite(std::string_view path) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, "cannot create");
}

Result<FileHandle> open_for_read(std::string_view path) {
  return open_with(path, O_RDONLY, "cannot open");
}

Result<void> write_all(const FileHandle& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(file), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno, "cannot write");
    }
    // write may take fewer bytes than it was given, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> read_some(const FileHandle& file, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_of(file), buffer.data(), buffer.size());
    // A result of 0 for a non-empty buffer means end of file; a short count does not, so callers
    // must read on until 0.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_os(errno, "cannot read");
  }
}

Result<void> flush_to_disk(const FileHandle& file) {
  if (::fsync(fd_of(file)) != 0) return fail_os(errno, "cannot flush to disk");
  return {};
}

Result<FileHandle> duplicate_handle(const FileHandle& file) {
  // F_DUPFD_CLOEXEC sets the close-on-exec flag in the same step, which dup would leave clear. The
  // copy shares its file offset with the original.
  const int fd = ::fcntl(fd_of(file), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail_os(errno, "cannot duplicate file handle");
  return FileHandle(fd);
}

Result<Pipe> create_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail_os(errno, "cannot create a pipe");
  return Pipe{FileHandle(ends[0]), FileHandle(ends[1])};
}

Result<void> replace_file_durably(std::string_view from, std::string_view to) {
  auto source = c_path(from, "cannot rename");
  if (!source) return std::unexpected(source.error());
  auto target = c_path(to, "cannot rename onto");
  if (!target) return std::unexpected(target.error());
  if (::rename(source->c_str(), target->c_str()) != 0) {
    return fail_os(errno, describe("cannot rename", from) + " onto " + quoted_for_message(to));
  }
  // The rename is atomic, but the changed folder entry may not survive a crash until the folder is
  // synced. If this sync fails, `to` has already been replaced although an error is returned.
  return sync_folder(parent_path(to).value_or(""));
}

bool path_exists(std::string_view path) {
  auto p = c_path(path, "");
  struct stat st;
  // stat follows links, so a link whose target is gone counts as not existing. A path with a NUL
  // byte gives false as well.
  return p && ::stat(p->c_str(), &st) == 0;
}

bool is_directory(std::string_view path) {
  auto p = c_path(path, "");
  struct stat st;
  return p && ::stat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> list_directory(std::string_view path) {
  auto p = c_path(path, "cannot list folder");
  if (!p) return std::unexpected(p.error());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(p->c_str()), ::closedir);
  if (!dir) return fail_os(errno, describe("cannot list folder", path));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error and leaves errno alone at the end, so
    // errno must be cleared before each call to tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail_os(errno, describe("cannot read an entry of folder", path));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

Result<EntryKind> entry_kind_nofollow(std::string_view path) {
  auto p = c_path(path, "cannot read metadata of");
  if (!p) return std::unexpected(p.error());
  struct stat st;
  // lstat describes the link itself; with stat, the Link case below could not occur.
  if (::lstat(p->c_str(), &st) != 0) return fail_os(errno, describe("cannot read metadata of", path));
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  return EntryKind::Other;
}

Result<std::string> read_link_target(std::string_view path) {
  auto p = c_path(path, "cannot read link");
  if (!p) return std::unexpected(p.error());
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(p->c_str(), buffer.data(), buffer.size());
    if (n < 0) return fail_os(errno, describe("cannot read link", path));
    // A full buffer may hold a truncated target, so only a result shorter than the buffer is taken
    // as complete.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string> canonical_path(std::string_view path) {
  auto p = c_path(path, "cannot resolve");
  if (!p) return std::unexpected(p.error());
  // Given a null second argument, realpath allocates the result with malloc, hence std::free as
  // the deleter. The path must exist to be resolved.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(p->c_str(), nullptr), std::free);
  if (!resolved) return fail_os(errno, describe("cannot resolve", path));
  return std::string(resolved.get());
}

}  // namespace korvel
