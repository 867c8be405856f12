/*
 * Finds the folder that holds the operator runtime and the folder for user data, from environment
 * variables and the place of the shell's executable. resolve_app_root offers one folder after
 * another to candidate_has_operator_runtime, which looks on the disk, and returns the first that
 * passes. The user data root is worked out from variables alone and is not checked for existence.
 * Names come from shared_names(), so the built-in layout text must be valid before either search
 * can finish.
 */
#include "korvel/paths/runtime_paths.h"

#include <array>

#include "korvel/platform/platform_fs.h"
#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

// Places where a packaged runtime sits relative to a folder P near the
// shell: P itself first, then these sub-folders, in this order.
constexpr std::array<std::array<std::string_view, 4>, 6> kRuntimeFolders = {{
    {"KorvelOperator"},
    {"dist", "KorvelOperator"},
    {"resources", "KorvelOperator"},
    {"Resources", "KorvelOperator"},
    {"Resources", "_up_", "dist", "KorvelOperator"},
    {"_up_", "dist", "KorvelOperator"},
}};

// Unused slots of a row are empty, so the first empty name ends it: {"dist", "KorvelOperator"}
// adds two folders to `base`.
std::string join_names(std::string base, const std::array<std::string_view, 4>& names,
                       PathStyle style) {
  for (std::string_view name : names) {
    if (name.empty()) break;
    base = join_path(base, name, style);
  }
  return base;
}

std::optional<std::string> own_exe_or_nothing(const HostEnv& env) {
  Result<std::string> exe = env.current_exe_path();
  if (!exe) return std::nullopt;
  return *exe;
}

}  // namespace

std::string_view operator_runtime_exe_name() {
  return kNativePathStyle == PathStyle::Windows ? "KorvelOperator.exe" : "KorvelOperator";
}

bool candidate_has_operator_runtime(std::string_view candidate,
                                    const std::optional<std::string>& own_exe) {
  // The source entry qualifies a folder at once, even the shell's own; the test against the
  // shell's file applies to the packaged launcher below.
  if (path_exists(join_path(candidate, shared_names().source_entry))) return true;
  // On Linux the launcher and its packaged folder share the name
  // "KorvelOperator": a folder of that name beside the shell is a place to
  // search, not a launcher.
  const std::string exe = join_path(candidate, operator_runtime_exe_name());
  if (!path_exists(exe) || is_directory(exe)) return false;
  // The shell's own folder qualifies only through a runtime that is not the
  // shell's own file.
  return !(own_exe && same_path(exe, *own_exe));
}

Result<std::string> resolve_app_root(const HostEnv& env) {
  // The variable is a preference, not an order: if its folder holds no runtime, the search near
  // the executable goes on without an error.
  if (std::optional<std::string> explicit_root = env_var_if_set(env, "KORVEL_RESOURCE_DIR")) {
    const std::string candidate = trim_white_space(*explicit_root);
    if (candidate_has_operator_runtime(candidate, own_exe_or_nothing(env))) return candidate;
  }
  Result<std::string> exe = env.current_exe_path();
  if (!exe) return std::unexpected(exe.error());
  const std::optional<std::string> own_exe = *exe;

  std::string current = *exe;
  // The nearest folder wins. For "/opt/k/bin/shell" the walk tries "/opt/k/bin" with its
  // sub-folders, then "/opt/k", "/opt" and "/", where parent_path gives nothing and the loop ends.
  while (std::optional<std::string> folder = parent_path(current)) {
    if (candidate_has_operator_runtime(*folder, own_exe)) return *folder;
    for (const auto& names : kRuntimeFolders) {
      std::string candidate = join_names(*folder, names, kNativePathStyle);
      if (candidate_has_operator_runtime(candidate, own_exe)) return candidate;
    }
    current = std::move(*folder);
  }
  return fail("operator runtime not found near shell executable " + path_to_text(*exe) +
              "; refusing to use shell directory as runtime");
}

// The first usable source decides. KORVEL_USER_DATA_DIR is taken as the root itself, with no
// folder name added, and a blank value is skipped. APPDATA is tested before the style, so it also
// counts in POSIX style when set.
std::string get_desktop_user_data_root_for(const HostEnv& env, PathStyle style) {
  if (std::optional<std::string> explicit_root = env_var_if_set(env, "KORVEL_USER_DATA_DIR")) {
    std::string trimmed = trim_white_space(*explicit_root);
    if (!trimmed.empty()) return trimmed;
  }
  // With neither variable set, `home` stays empty and the fallback paths below come out relative,
  // such as ".local/share" plus the folder name.
  std::string home;
  if (auto value = env_var_if_set(env, "HOME")) {
    home = std::move(*value);
  } else if (auto profile = env_var_if_set(env, "USERPROFILE")) {
    home = std::move(*profile);
  }
  const std::string& folder_name = shared_names().user_data_folder;
  if (auto app_data = env_var_if_set(env, "APPDATA")) {
    return join_path(*app_data, folder_name, style);
  }
  if (style == PathStyle::Windows) {
    return join_path(join_path(join_path(home, "AppData", style), "Roaming", style),
                     folder_name, style);
  }
  // Free-desktop convention: XDG_DATA_HOME when it holds an absolute path.
  if (auto data_home = env_var_if_set(env, "XDG_DATA_HOME");
      data_home && is_absolute_path(*data_home, style)) {
    return join_path(*data_home, folder_name, style);
  }
  return join_path(join_path(join_path(home, ".local", style), "share", style), folder_name, style);
}

std::string get_desktop_user_data_root(const HostEnv& env) {
  return get_desktop_user_data_root_for(env, kNativePathStyle);
}

// Canonical forms are compared when both can be had; if either fails, both paths are compared as
// given, so a canonical text is not matched against a raw one.
bool same_path(std::string_view a, std::string_view b) {
  Result<std::string> canonical_a = canonical_path(a);
  Result<std::string> canonical_b = canonical_path(b);
  if (canonical_a && canonical_b) return paths_equal(*canonical_a, *canonical_b);
  return paths_equal(a, b);
}

std::string normalize_path(std::string_view path) { return normalize_lexically(path); }

}  // namespace korvel
