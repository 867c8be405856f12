#include "korvel/paths/path_safety.h"

#include <cstddef>
#include <vector>

#include "korvel/platform/platform_fs.h"
#include "korvel/platform/sha256.h"
#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

constexpr std::size_t kHashPieceSize = 64 * 1024;

// Where a link's target text points: an absolute target normalised, a
// relative one taken from the link's folder and normalised.
std::string resolve_link_target(std::string_view folder, std::string_view target) {
  if (is_absolute_path(target)) return normalize_lexically(target);
  return normalize_lexically(join_path(folder, target));
}

}  // namespace

bool check_path_traversal(std::string_view path_text, std::string_view base_root,
                          std::string_view other_root, PathStyle style) {
  if (path_text.empty()) return true;
  const std::string candidate =
      is_absolute_path(path_text, style)
          ? normalize_lexically(path_text, style)
          : normalize_lexically(join_path(base_root, path_text, style), style);
  return path_is_within(candidate, base_root, style) ||
         path_is_within(candidate, other_root, style);
}

Result<bool> check_symlinks_in_dir(std::string_view dir, std::string_view root) {
  if (!is_directory(dir)) return true;

  // Depth-first in listing order, with an explicit stack so that a deep
  // tree cannot exhaust the call stack. Links are never entered, so every
  // folder is visited once and a cycle of links cannot loop.
  struct Folder {
    std::string path;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Folder> pending;
  Result<std::vector<std::string>> top_names = list_directory(dir);
  if (!top_names) return std::unexpected(top_names.error());
  pending.push_back(Folder{std::string(dir), std::move(*top_names)});

  while (!pending.empty()) {
    Folder& folder = pending.back();
    if (folder.next == folder.names.size()) {
      pending.pop_back();
      continue;
    }
    const std::string entry = join_path(folder.path, folder.names[folder.next++]);
    const Result<EntryKind> kind = entry_kind_nofollow(entry);
    if (kind && *kind == EntryKind::Link) {
      Result<std::string> target = read_link_target(entry);
      if (!target) return std::unexpected(target.error());
      if (!path_is_within(resolve_link_target(folder.path, *target), root)) return false;
      continue;
    }
    const bool is_folder = kind ? *kind == EntryKind::Directory : is_directory(entry);
    if (!is_folder) continue;
    Result<std::vector<std::string>> names = list_directory(entry);
    if (!names) return std::unexpected(names.error());
    pending.push_back(Folder{entry, std::move(*names)});  // `folder` is not used after this
  }
  return true;
}

Result<std::string> compute_file_sha256(std::string_view path) {
  Result<FileHandle> file = open_for_read(path);
  if (!file) return std::unexpected(file.error());
  Result<Sha256> hash = Sha256::create();
  if (!hash) return std::unexpected(hash.error());
  std::vector<std::byte> piece(kHashPieceSize);
  for (;;) {
    Result<std::size_t> got = read_some(*file, piece);
    if (!got) return fail_os(got.error().os_code, "cannot read " + quoted_for_message(path));
    if (*got == 0) break;
    if (auto fed = hash->update(std::span<const std::byte>(piece.data(), *got)); !fed) {
      return std::unexpected(fed.error());
    }
  }
  Result<Sha256::Digest> digest = hash->finish();
  if (!digest) return std::unexpected(digest.error());
  return digest_to_hex(*digest);
}

}  // namespace korvel
