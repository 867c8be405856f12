// Hashes one file with compute_file_sha256 and reports the digest, the time
// taken and the process's peak resident memory:
//   <hex digest> <seconds> <peak RSS in KiB>
// Used by bench/sha256; exit code 1 with the error on standard error when
// the file cannot be hashed.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "korvel/paths/path_safety.h"

namespace {

// VmHWM: the high-water mark of the resident set, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: korvel_sha256_bench FILE\n";
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const korvel::Result<std::string> digest = korvel::compute_file_sha256(argv[1]);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!digest) {
    std::cerr << "Failed to compute file SHA256: " << digest.error().message << "\n";
    return 1;
  }
  std::printf("%s %.6f %ld\n", digest->c_str(), elapsed.count(), peak_rss_kib());
  return 0;
}
