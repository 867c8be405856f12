#pragma once
// Helpers shared by the core tests: a scratch folder that is removed with
// everything in it, and small file utilities. Paths are path text as the
// core library takes them (WTF-8 on Windows); the platform halves live in
// test_support_posix.cc and test_support_win32.cc.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "korvel/paths/path_rules.h"

namespace korvel::testing {

// Path text as a std::filesystem path (on Windows decoded from WTF-8, so
// non-ASCII names reach the system intact).
std::filesystem::path fs_path(std::string_view path_text);

// A new, empty folder under the system's temporary folder.
std::string make_scratch_folder();

// `relative` with '/' turned into the native separator.
inline std::string native(std::string_view relative) {
  std::string out(relative);
  for (char& c : out) {
    if (c == '/') c = path_separator();
  }
  return out;
}

class ScratchDir {
 public:
  ScratchDir() : path_(make_scratch_folder()) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::permissions(fs_path(path_), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(fs_path(path_), ignored);
  }

  const std::string& path() const { return path_; }
  // A path below the folder; '/' in `name` separates names.
  std::string operator/(std::string_view name) const {
    return path_ + path_separator() + native(name);
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(fs_path(path), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void write_file(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(fs_path(path).parent_path());
  std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
  out << content;
}

// The process id as the system's own call reports it.
std::uint32_t os_process_id();

// Windows programs: the test runs under wine rather than on Windows itself,
// so a facility wine lacks can be skipped with a message that says so.
// Always false elsewhere.
bool running_under_wine();

// Windows only: the helper program korvel_test_child.exe beside the test
// program (see helpers/test_child_win32.cc).
std::string test_child_program();

// POSIX only: the tests run with root's powers (which ignore permissions).
bool running_as_root();

}  // namespace korvel::testing
