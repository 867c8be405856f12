// Child processes on Windows: CreateProcessW with the start description's
// program, arguments, working folder and environment, and exactly the handles
// it names.
//
// Environment: the shell's own block with the description's variables set on
// top, names compared without regard to letter case (as Windows does), sorted
// the way Windows keeps an environment block.
//
// Handles: only the two output handles of the description (and the shell's
// standard input) reach the child: inheritable copies are made for this one
// start and listed in PROC_THREAD_ATTRIBUTE_HANDLE_LIST, so no other handle
// of the shell, inheritable or not, is handed over.
//
// Lifetime: unless the description is detached, the child is put into a job
// object that kills its processes when its last handle closes; the shell holds
// that handle until it ends, so the runtime never outlives a shell that died
// without quitting. The child starts suspended and runs only once it is in the
// job, so whatever it starts is in the job too. A detached child (the update
// helper) starts in a process group of its own, without a console window, and
// outside the job.
//
// Program search: a program given without a folder is looked for in the
// shell's own folder, the system folders and the child's PATH, the order of
// CreateProcessW's own search but never the current folder, so a file planted
// there is not run.
#include "korvel/process/child_process.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <vector>

#include "korvel/paths/path_rules.h"
#include "korvel/platform/platform_fs.h"
#include "korvel/text/utf8_text.h"
#include "platform/win32_text.h"

namespace korvel {

namespace {

using win32::fail_win32;

// The job that ties children to the shell's lifetime; created on first use
// and never closed (the system closes it when the shell ends).
HANDLE shell_job() {
  static const HANDLE job = [] {
    const HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(created);
      return HANDLE{nullptr};
    }
    return created;
  }();
  return job;
}

bool names_equal(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool name_less(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

// The name of an environment entry "NAME=value". Entries for the per-drive
// current folders ("=C:=C:\x") start with '=', which belongs to the name.
std::wstring_view entry_name(std::wstring_view entry) {
  const std::size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

struct Environment {
  std::vector<std::wstring> entries;  // "NAME=value", sorted by name
  std::wstring block;                 // the CreateProcessW form
};

Result<Environment> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  Environment env;
  if (wchar_t* own = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) env.entries.emplace_back(entry);
    ::FreeEnvironmentStringsW(own);
  }
  for (const auto& [name, value] : extra) {
    if (name.empty() || name.find('=') != std::string::npos) {
      return fail_win32(ERROR_INVALID_PARAMETER, "cannot set environment variable '" + path_to_text(name) + "'");
    }
    Result<std::wstring> wide_name = win32::wide_name(name, "cannot set environment variable");
    if (!wide_name) return std::unexpected(wide_name.error());
    Result<std::wstring> wide_value = win32::wide_name(value, "cannot set environment variable " + name + " to");
    if (!wide_value) return std::unexpected(wide_value.error());
    std::erase_if(env.entries, [&](const std::wstring& entry) { return names_equal(entry_name(entry), *wide_name); });
    env.entries.push_back(*wide_name + L"=" + *wide_value);
  }
  std::stable_sort(env.entries.begin(), env.entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return name_less(entry_name(a), entry_name(b));
  });
  for (const std::wstring& entry : env.entries) {
    env.block += entry;
    env.block += L'\0';
  }
  if (env.entries.empty()) env.block += L'\0';
  env.block += L'\0';
  return env;
}

std::wstring variable_of(const Environment& env, std::wstring_view name) {
  for (const std::wstring& entry : env.entries) {
    if (names_equal(entry_name(entry), name)) return entry.substr(entry_name(entry).size() + 1);
  }
  return {};
}

// One argument as the C runtime's parser (CommandLineToArgvW) reads it back.
void append_argument(std::wstring& line, std::wstring_view argument) {
  line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // before the closing quote
  line += L'"';
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring folder_of(std::wstring path) {
  const std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// The file that a program named without a folder means.
Result<std::wstring> find_program(const std::string& program, const std::wstring& name, const Environment& env) {
  std::vector<std::wstring> folders;
  wchar_t buffer[MAX_PATH + 1];
  std::wstring own(32768, L'\0');
  own.resize(::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
  if (!own.empty()) folders.push_back(folder_of(own));
  if (const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH + 1); n > 0 && n <= MAX_PATH) folders.emplace_back(buffer, n);
  if (const UINT n = ::GetWindowsDirectoryW(buffer, MAX_PATH + 1); n > 0 && n <= MAX_PATH) folders.emplace_back(buffer, n);
  const std::wstring path = variable_of(env, L"PATH");
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(L';', begin);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(begin, end - begin);
    std::erase(folder, L'"');
    if (!folder.empty()) folders.push_back(std::move(folder));
    begin = end + 1;
  }
  const bool has_extension = name.find(L'.') != std::wstring::npos;
  for (const std::wstring& folder : folders) {
    const std::wstring candidate = folder + L"\\" + name;
    if (is_file(candidate)) return candidate;
    if (!has_extension && is_file(candidate + L".exe")) return candidate + L".exe";
  }
  return fail_win32(ERROR_FILE_NOT_FOUND, "cannot start " + quoted_for_message(program));
}

// An inheritable copy of `handle` for one start; closed when the start is over.
struct InheritableCopy {
  HANDLE handle = nullptr;
  ~InheritableCopy() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
};

Result<void> make_inheritable_copy(HANDLE source, InheritableCopy& copy, std::string_view what) {
  if (source == nullptr || source == INVALID_HANDLE_VALUE) return {};
  const HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, source, self, &copy.handle, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    const DWORD error = ::GetLastError();
    copy.handle = nullptr;
    return fail_win32(error, "cannot hand " + std::string(what) + " to the child");
  }
  return {};
}

class AttributeList {
 public:
  Result<void> init(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      const DWORD error = ::GetLastError();
      list_ = nullptr;
      return fail_win32(error, "cannot prepare the child's handle list");
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const DWORD error = ::GetLastError();
      return fail_win32(error, "cannot prepare the child's handle list");
    }
    return {};
  }
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace


struct ChildProcess::Native {
  HANDLE process = nullptr;
  DWORD id = 0;
  std::optional<ExitStatus> exit;
};

ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    native_ = std::move(other.native_);
  }
  return *this;
}
ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  // Closing the handle never ends the process.
  if (native_ && native_->process != nullptr) ::CloseHandle(native_->process);
  native_.reset();
}

std::uint32_t ChildProcess::id() const { return native_->id; }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (native_->exit) return native_->exit;
  // The process object tells whether it ended; the exit code alone cannot,
  // since a process may end with STILL_ACTIVE (259) as its code.
  const DWORD state = ::WaitForSingleObject(native_->process, 0);
  if (state == WAIT_TIMEOUT) return std::optional<ExitStatus>{};
  if (state != WAIT_OBJECT_0) {
    const DWORD error = ::GetLastError();
    return fail_win32(error, "cannot ask whether process " + std::to_string(native_->id) + " has ended");
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(native_->process, &code)) {
    const DWORD error = ::GetLastError();
    return fail_win32(error, "cannot read the exit code of process " + std::to_string(native_->id));
  }
  native_->exit = ExitStatus{ExitStatus::Kind::exit_code, code};
  return native_->exit;
}

Result<ExitStatus> ChildProcess::wait() {
  if (native_->exit) return *native_->exit;
  if (::WaitForSingleObject(native_->process, INFINITE) != WAIT_OBJECT_0) {
    const DWORD error = ::GetLastError();
    return fail_win32(error, "cannot wait for process " + std::to_string(native_->id));
  }
  Result<std::optional<ExitStatus>> ended = try_wait();
  if (!ended) return std::unexpected(ended.error());
  return **ended;
}

Result<void> ChildProcess::terminate() {
  if (native_->exit) return {};
  if (::TerminateProcess(native_->process, 1)) return {};
  const DWORD error = ::GetLastError();
  // A process that has just ended refuses termination; that is no failure.
  if (::WaitForSingleObject(native_->process, 0) == WAIT_OBJECT_0) return {};
  return fail_win32(error, "cannot terminate process " + std::to_string(native_->id));
}

Result<ChildProcess> start_child_process(const ProcessSpec& spec) {
  const std::string described = "cannot start " + quoted_for_message(spec.program);
  if (spec.program.empty() || spec.program.find('"') != std::string::npos) {
    return fail_win32(ERROR_INVALID_NAME, described);
  }
  Result<Environment> env = merged_environment(spec.extra_env);
  if (!env) return std::unexpected(env.error());

  Result<std::wstring> program = win32::wide_name(spec.program, "cannot start");
  if (!program) return std::unexpected(program.error());
  const bool bare_name = parse_path(spec.program).prefix.kind == PathPrefixKind::None &&
                         spec.program.find_first_of("\\/") == std::string::npos;
  std::wstring application;
  if (bare_name) {
    Result<std::wstring> found = find_program(spec.program, *program, *env);
    if (!found) return std::unexpected(found.error());
    application = *found;
  } else {
    Result<std::wstring> path = win32::wide_path(spec.program, "cannot start");
    if (!path) return std::unexpected(path.error());
    application = *path;
  }

  std::wstring command_line = L"\"" + *program + L"\"";
  for (const std::string& argument : spec.arguments) {
    Result<std::wstring> wide = win32::wide_name(argument, described + " with the argument");
    if (!wide) return std::unexpected(wide.error());
    append_argument(command_line, *wide);
  }

  std::optional<std::wstring> folder;
  if (spec.working_dir) {
    const std::string what = "cannot enter working folder " + quoted_for_message(*spec.working_dir);
    if (!is_directory(*spec.working_dir)) return fail_win32(ERROR_DIRECTORY, what);
    Result<std::wstring> wide = win32::wide_path(*spec.working_dir, "cannot enter working folder");
    if (!wide) return std::unexpected(wide.error());
    folder = *wide;
  }

  // Standard streams: the description's handles, else the shell's own; a
  // detached child gets the null device for every stream it is not given.
  InheritableCopy input, output, error, null_device;
  const auto shell_stream = [](DWORD which) { return ::GetStdHandle(which); };
  HANDLE in_source = shell_stream(STD_INPUT_HANDLE);
  HANDLE out_source = spec.stdout_handle ? win32::handle_of(spec.stdout_handle.get()) : shell_stream(STD_OUTPUT_HANDLE);
  HANDLE err_source = spec.stderr_handle ? win32::handle_of(spec.stderr_handle.get()) : shell_stream(STD_ERROR_HANDLE);
  if (spec.detached) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    null_device.handle = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr);
    if (null_device.handle == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      null_device.handle = nullptr;
      return fail_win32(code, "cannot open the null device for " + quoted_for_message(spec.program));
    }
    in_source = nullptr;
    if (!spec.stdout_handle) out_source = nullptr;
    if (!spec.stderr_handle) err_source = nullptr;
  }
  if (auto made = make_inheritable_copy(in_source, input, "standard input"); !made) return std::unexpected(made.error());
  if (auto made = make_inheritable_copy(out_source, output, "standard output"); !made) return std::unexpected(made.error());
  if (auto made = make_inheritable_copy(err_source, error, "standard error"); !made) return std::unexpected(made.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.handle ? input.handle : null_device.handle;
  startup.StartupInfo.hStdOutput = output.handle ? output.handle : null_device.handle;
  startup.StartupInfo.hStdError = error.handle ? error.handle : null_device.handle;
  std::vector<HANDLE> handed;
  for (HANDLE handle : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput, startup.StartupInfo.hStdError}) {
    if (handle != nullptr && std::find(handed.begin(), handed.end(), handle) == handed.end()) handed.push_back(handle);
  }
  AttributeList attributes;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (!handed.empty()) {
    if (auto ready = attributes.init(handed); !ready) return std::unexpected(ready.error());
    startup.lpAttributeList = attributes.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  const HANDLE job = spec.detached ? nullptr : shell_job();
  if (spec.detached) {
    flags |= CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  } else if (job != nullptr) {
    flags |= CREATE_SUSPENDED;
  }

  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, !handed.empty(), flags,
                        env->block.data(), folder ? folder->c_str() : nullptr, &startup.StartupInfo, &started)) {
    const DWORD code = ::GetLastError();
    return fail_win32(code, described);
  }
  if (job != nullptr) {
    // A child outside the job would not end with the shell; it runs anyway
    // rather than not at all.
    ::AssignProcessToJobObject(job, started.hProcess);
    ::ResumeThread(started.hThread);
  }
  ::CloseHandle(started.hThread);
  auto native = std::make_unique<ChildProcess::Native>();
  native->process = started.hProcess;
  native->id = started.dwProcessId;
  return ChildProcess(std::move(native));
}

}  // namespace korvel
