#include "korvel/process/process_exists.h"

#include <windows.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "korvel/process/child_process.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/process/process_start.h"
#include "korvel/process/tasklist_output.h"
#include "platform/win32_text.h"

namespace korvel {
namespace {

// tasklist is taken from the system folder, never from the working folder or
// PATH, so a planted program of that name is not run.
std::string system_tasklist_path() {
  wchar_t buffer[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return "tasklist.exe";
  return win32::path_text(std::wstring_view(buffer, n)) + "\\tasklist.exe";
}

}  // namespace

bool process_exists(std::uint32_t pid) {
  if (pid == 0) return false;
  auto pipe = create_pipe();
  if (!pipe) return false;

  ProcessSpec spec;
  spec.program = system_tasklist_path();
  spec.arguments = {"/FI", "PID eq " + std::to_string(pid), "/NH"};
  spec.stdout_handle = std::move(pipe->write_end);
  auto child = start_child_process(spec);
  spec.stdout_handle = FileHandle();  // our copy of the writing end, so the read ends at EOF
  if (!child) return false;

  std::string output;
  std::array<std::byte, 4096> buffer;
  for (;;) {
    auto got = read_some(pipe->read_end, std::span<std::byte>(buffer));
    if (!got || *got == 0) break;
    output.append(reinterpret_cast<const char*>(buffer.data()), *got);
    if (output.size() > (1u << 20)) break;  // tasklist for one pid prints a line or two
  }
  auto status = child->wait();
  if (!status) return false;
  return tasklist_output_lists_pid(output, pid);
}

}  // namespace korvel
