// Child processes on Linux: fork/exec from one long-lived spawner thread.
//
// Why a dedicated thread: the runtime is started with PR_SET_PDEATHSIG so that
// it never outlives a shell that died without quitting. The kernel delivers
// that signal when the *thread* that forked the child ends, not when the
// process does, so children are forked from a thread that lives exactly as long
// as the shell process. Callers on any thread hand their request to it and wait
// for the answer.
//
// Process group: a tied child (the runtime) leads a process group of its own.
// Once it has ended, and before it is reaped (so that its id cannot have been
// handed to another process yet), whatever is left in its group is killed, so
// nothing it started in its group outlives it; forced termination kills the
// whole group too.
//
// Descriptors: everything this file opens is O_CLOEXEC; in the child every
// descriptor above 2 is additionally marked close-on-exec before exec, so
// nothing that another part of the shell (or a library) opened without the
// flag leaks into the runtime. Only the two log handles given in the start
// description become the child's standard output and error; standard input is
// the shell's.
#include "korvel/process/child_process.h"
#include "korvel/platform/thread_name.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace korvel {

namespace {

// What the child reports through the exec pipe when it cannot exec.
struct ChildFailure {
  int stage;  // one of the kStage* values
  int error;  // errno
};
constexpr int kStageWorkingFolder = 1;
constexpr int kStageStreams = 2;
constexpr int kStageExec = 3;
constexpr int kStageSession = 4;

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct PreparedStart {
  std::string program_path;               // resolved, contains a '/'
  std::vector<std::string> argv_storage;  // argv[0] = program as given
  std::vector<std::string> env_storage;   // NAME=value
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string working_folder;  // empty: inherit
  int stdout_fd = -1;          // -1: inherit the shell's
  int stderr_fd = -1;
  bool tie_to_shell = true;
};

std::string env_name(const std::string& entry) {
  auto eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

// The shell's environment with the start description's variables applied in
// order (a later value for the same name wins, as the last assignment would).
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) result.emplace_back(*entry);
  for (const auto& [name, value] : extra) {
    std::string assignment = name + "=" + value;
    bool replaced = false;
    for (auto& existing : result) {
      if (env_name(existing) == name) {
        existing = assignment;
        replaced = true;
        break;
      }
    }
    if (!replaced) result.push_back(std::move(assignment));
  }
  return result;
}

std::string lookup_in(const std::vector<std::string>& env, std::string_view name, bool& found) {
  for (const auto& entry : env) {
    if (env_name(entry) == name) {
      found = true;
      return entry.substr(name.size() + 1);
    }
  }
  found = false;
  return {};
}

// Resolves a bare program name through PATH of the child's environment, as a
// shell would. A name with a slash is used as given.
Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return fail_os(ENOENT, "cannot start ''");
  if (program.find('/') != std::string::npos) return program;
  bool has_path = false;
  std::string search = lookup_in(env, "PATH", has_path);
  if (!has_path) search = "/usr/local/bin:/usr/bin:/bin";
  int last_error = ENOENT;
  std::size_t begin = 0;
  while (begin <= search.size()) {
    std::size_t end = search.find(':', begin);
    if (end == std::string::npos) end = search.size();
    std::string folder = search.substr(begin, end - begin);
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + program;
    struct stat info{};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (errno == EACCES) last_error = EACCES;
    begin = end + 1;
  }
  return fail_os(last_error, "cannot start '" + program + "'");
}

void write_failure(int fd, int stage, int error) {
  ChildFailure failure{stage, error};
  const char* bytes = reinterpret_cast<const char*>(&failure);
  std::size_t left = sizeof failure;
  while (left > 0) {
    ssize_t n = ::write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Marks every descriptor from `first` upwards close-on-exec.
void cloexec_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  long top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(top)) {
    top = static_cast<long>(limit.rlim_cur);
  }
  for (long fd = first; fd < top; ++fd) {
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void exec_child(const PreparedStart& start, pid_t parent, int report_fd) {
  // Signal state: nothing the shell blocked or ignored carries over.
  sigset_t none;
  ::sigemptyset(&none);
  struct sigaction defaults{};
  defaults.sa_handler = SIG_DFL;
  ::sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &defaults, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (start.tie_to_shell) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The shell may have died between fork and prctl; then act on the signal
    // that would have come.
    if (::getppid() != parent) ::raise(SIGTERM);
  } else if (::setsid() < 0) {
    write_failure(report_fd, kStageSession, errno);
    ::_exit(127);
  }

  // Move the log handles out of the way of 0..2 first, so that a handle that
  // happens to be 1 or 2 is not clobbered before it is used.
  int out = -1;
  int err = -1;
  if (start.stdout_fd >= 0 && (out = ::fcntl(start.stdout_fd, F_DUPFD_CLOEXEC, 3)) < 0) {
    write_failure(report_fd, kStageStreams, errno);
    ::_exit(127);
  }
  if (start.stderr_fd >= 0 && (err = ::fcntl(start.stderr_fd, F_DUPFD_CLOEXEC, 3)) < 0) {
    write_failure(report_fd, kStageStreams, errno);
    ::_exit(127);
  }
  if ((out >= 0 && ::dup2(out, STDOUT_FILENO) < 0) || (err >= 0 && ::dup2(err, STDERR_FILENO) < 0)) {
    write_failure(report_fd, kStageStreams, errno);
    ::_exit(127);
  }

  if (!start.tie_to_shell) {
    // A child on its own shares no terminal with the shell: streams that got
    // no handle are /dev/null.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || (out < 0 && ::dup2(null_fd, STDOUT_FILENO) < 0) ||
        (err < 0 && ::dup2(null_fd, STDERR_FILENO) < 0)) {
      write_failure(report_fd, kStageStreams, errno);
      ::_exit(127);
    }
  }

  if (!start.working_folder.empty() && ::chdir(start.working_folder.c_str()) < 0) {
    write_failure(report_fd, kStageWorkingFolder, errno);
    ::_exit(127);
  }

  cloexec_from(3);
  ::execve(start.program_path.c_str(), start.argv.data(), start.envp.data());
  write_failure(report_fd, kStageExec, errno);
  ::_exit(127);
}

std::string stage_text(int stage, const PreparedStart& start) {
  switch (stage) {
    case kStageWorkingFolder: return "cannot enter working folder '" + start.working_folder + "'";
    case kStageStreams: return "cannot hand the output handles to '" + start.program_path + "'";
    case kStageSession: return "cannot start '" + start.program_path + "' in a session of its own";
    default: return "cannot start '" + start.program_path + "'";
  }
}

// Forks and execs; returns the child's pid once exec has succeeded.
Result<pid_t> fork_exec(const PreparedStart& start) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return fail_os(errno, "cannot create the start pipe");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail_os(error, "cannot fork to start '" + start.program_path + "'");
  }
  if (pid == 0) {
    ::close(report[0]);
    exec_child(start, parent, report[1]);
  }
  // Also from this side, so the group exists whichever of the two runs first.
  if (start.tie_to_shell) ::setpgid(pid, pid);
  ::close(report[1]);
  ChildFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  if (got == 0) return pid;  // exec closed the pipe: the program runs
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof failure) return fail_os(EIO, "cannot start '" + start.program_path + "'");
  return fail_os(failure.error, stage_text(failure.stage, start));
}

// The spawner thread: started on first use, never ends before the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: threads may spawn during exit
    return *spawner;
  }

  Result<pid_t> run(const PreparedStart& start) {
    std::packaged_task<Result<pid_t>()> task([&start] { return fork_exec(start); });
    auto answer = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return answer.get();
  }

 private:
  Spawner() {
    // Block every signal on this thread, so that signals meant for the shell
    // are never delivered to it; the child resets its mask before exec.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([this] {
      name_current_thread("kv-spawner");
      loop();
    }).detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void loop() {
    for (;;) {
      std::packaged_task<Result<pid_t>()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<pid_t>()>> queue_;
};

ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return {ExitStatus::Kind::signal, static_cast<std::uint32_t>(WTERMSIG(status))};
  return {ExitStatus::Kind::exit_code, static_cast<std::uint32_t>(WEXITSTATUS(status))};
}

}  // namespace

struct ChildProcess::Native {
  pid_t pid = -1;
  bool own_group = false;          // leads a process group of its own
  std::optional<ExitStatus> exit;  // set once reaped; the pid may be reused after that
};

namespace {

// The child has ended but is not reaped yet: its id still names its group,
// whose remaining members are killed.
void end_group_of_ended(const ChildProcess::Native& native) {
  if (native.own_group) ::killpg(native.pid, SIGKILL);
}

// Asks without reaping whether the child has ended: 1 ended, 0 running, -1 error.
int ended_without_reaping(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) return info.si_pid == pid ? 1 : 0;
    if (errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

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
  // Closing the handle never signals the process. A child that has ended but
  // was never asked about is reaped here, so it does not linger as a zombie.
  if (native_ && !native_->exit) {
    if (ended_without_reaping(native_->pid, false) == 1) end_group_of_ended(*native_);
    int status = 0;
    while (::waitpid(native_->pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
  native_.reset();
}

std::uint32_t ChildProcess::id() const { return static_cast<std::uint32_t>(native_->pid); }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (native_->exit) return native_->exit;
  const int ended = ended_without_reaping(native_->pid, false);
  if (ended == 0) return std::optional<ExitStatus>{};
  if (ended == 1) end_group_of_ended(*native_);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(native_->pid, &status, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == native_->pid) {
      native_->exit = decode_wait_status(status);
      return native_->exit;
    }
    if (errno == EINTR) continue;
    return fail_os(errno, "cannot ask whether process " + std::to_string(native_->pid) + " has ended");
  }
}

Result<ExitStatus> ChildProcess::wait() {
  if (native_->exit) return *native_->exit;
  if (ended_without_reaping(native_->pid, true) == 1) end_group_of_ended(*native_);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(native_->pid, &status, 0);
    if (r == native_->pid) {
      native_->exit = decode_wait_status(status);
      return *native_->exit;
    }
    if (r < 0 && errno == EINTR) continue;
    return fail_os(errno, "cannot wait for process " + std::to_string(native_->pid));
  }
}

Result<void> ChildProcess::terminate() {
  // Once reaped the pid may belong to somebody else: never signal it then.
  if (native_->exit) return {};
  if (native_->own_group && ::killpg(native_->pid, SIGKILL) == 0) return {};
  if (::kill(native_->pid, SIGKILL) < 0) {
    return fail_os(errno, "cannot terminate process " + std::to_string(native_->pid));
  }
  return {};
}

namespace {

// Everything of the start description that the child needs, in the form that
// exec wants, made before fork.
Result<PreparedStart> prepare_start(const ProcessSpec& spec) {
  PreparedStart start;
  start.env_storage = merged_environment(spec.extra_env);
  auto resolved = resolve_program(spec.program, start.env_storage);
  if (!resolved) return std::unexpected(resolved.error());
  start.program_path = *resolved;
  start.argv_storage.push_back(spec.program);
  for (const auto& arg : spec.arguments) start.argv_storage.push_back(arg);
  for (auto& arg : start.argv_storage) start.argv.push_back(arg.data());
  start.argv.push_back(nullptr);
  for (auto& entry : start.env_storage) start.envp.push_back(entry.data());
  start.envp.push_back(nullptr);
  start.working_folder = spec.working_dir.value_or("");
  start.stdout_fd = spec.stdout_handle ? static_cast<int>(spec.stdout_handle.get()) : -1;
  start.stderr_fd = spec.stderr_handle ? static_cast<int>(spec.stderr_handle.get()) : -1;
  start.tie_to_shell = !spec.detached;
  return start;
}

}  // namespace

Result<ChildProcess> start_child_process(const ProcessSpec& spec) {
  auto prepared = prepare_start(spec);
  if (!prepared) return std::unexpected(prepared.error());
  const PreparedStart& start = *prepared;
  auto pid = Spawner::instance().run(start);
  if (!pid) return std::unexpected(pid.error());
  auto native = std::make_unique<ChildProcess::Native>();
  native->pid = *pid;
  native->own_group = start.tie_to_shell;
  return ChildProcess(std::move(native));
}

}  // namespace korvel
