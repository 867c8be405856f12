/*
 * Tests whether the user data root can be written, words the message for when it cannot, and picks
 * the last output line of the latest runtime start from the supervisor log. The write test creates
 * the needed folders and then writes, flushes and removes a small probe file. The log reader works
 * on the end of the file and returns an empty text when it finds nothing.
 */
#include "korvel/paths/user_data_root.h"

#include <filesystem>
#include <span>
#include <vector>

#include "korvel/platform/host_env.h"
#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/state/state_files.h"
#include "korvel/text/utf8_text.h"

namespace korvel {
namespace {

constexpr std::size_t kLogTailBytes = 64 * 1024;
constexpr std::size_t kLineLimit = 400;

std::string read_tail(std::string_view path) {
  auto file = open_for_read(path);
  if (!file) return {};
  std::string text;
  std::vector<std::byte> buffer(16 * 1024);
  for (;;) {
    auto got = read_some(*file, buffer);
    if (!got || *got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *got);
    // Trimming waits until the text passes twice the limit, so the kept bytes are not moved on
    // every read. The final cut after the loop brings it down to 64 KiB.
    if (text.size() > 2 * kLogTailBytes) text.erase(0, text.size() - kLogTailBytes);
  }
  if (text.size() > kLogTailBytes) text.erase(0, text.size() - kLogTailBytes);
  return text;
}

}  // namespace

Result<void> check_user_data_root_writable(std::string_view user_data_root) {
  for (const std::string& folder : {std::string(user_data_root), supervisor_dir(user_data_root),
                                    join_path(user_data_root, "logs")}) {
    if (auto made = create_directories(folder); !made) return std::unexpected(made.error());
  }
  const std::string probe =
      join_path(user_data_root, ".write-check-" + std::to_string(current_process_id()) + ".tmp");
  // The result outlives the block below so that the file is closed before it is removed and the
  // probe goes away even after a failed write.
  Result<void> written;
  {
    auto file = open_for_overwrite(probe);
    if (!file) return std::unexpected(file.error());
    // The flush matters because a write may succeed in the system's cache and fail only on its way
    // to the disk.
    written = write_all(*file, std::string(kUserDataProbeBytes, '\0'));
    if (written) written = flush_to_disk(*file);
  }
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(std::u8string(probe.begin(), probe.end())), ignored);
  return written;
}

std::string user_data_root_error_text(std::string_view user_data_root, const Error& error) {
  return "用户数据目录无法写入（只读、已满或没有权限）：" + std::string(user_data_root) + "：" + error.message;
}

std::string last_runtime_output_line(std::string_view user_data_root) {
  const std::string tail = read_tail(supervisor_log_path(user_data_root));
  // rfind picks the latest start, so output of earlier runs is ignored. If that line lies before
  // the kept tail, the result is empty.
  const std::size_t start = tail.rfind("] starting panel runtime");
  if (start == std::string::npos) return {};
  std::string found;
  std::size_t position = tail.find('\n', start);
  while (position != std::string::npos && position + 1 < tail.size()) {
    const std::size_t end = tail.find('\n', position + 1);
    std::string line = tail.substr(position + 1, end == std::string::npos ? std::string::npos : end - position - 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() != '[') found = line;
    position = end;
  }
  // The cut counts bytes and may split a UTF-8 character, so utf8_lossy has to come after it.
  if (found.size() > kLineLimit) found.resize(kLineLimit);
  return utf8_lossy(found);
}

}  // namespace korvel
