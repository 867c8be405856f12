"""Processes of the product: whether one is alive, and children that never
outlive the process that started them.

``process_alive`` is the one answer to "does process N still run", on every
platform: the kernel's on POSIX (``kill(N, 0)``, EPERM also meaning it exists,
and a zombie counting as ended), ``OpenProcess`` and ``GetExitCodeProcess`` on
Windows.

``start_owned`` starts a child (the bot, the demo marketplace, the tunnel
client) tied to this process, its owner, however the owner ends (normal exit,
crash, ``kill -9``):

- Linux: the child runs with a parent-death signal. The kernel sends it when
  the *thread* that forked the child ends, so every child is forked from one
  thread that lives as long as this process. The signal is set in the child by
  a small wrapper that then executes the real program (the setting survives
  ``exec``); the wrapper first checks that its parent is still the owner, so
  an owner that died between the fork and the setting is noticed too. Each
  child leads a process group of its own, which ``terminate_gracefully`` ends
  as a whole on the way down.
- Windows: the owner puts itself into a job object that kills its processes
  when its last handle closes; the owner holds the only handle, so when it
  ends, for whatever reason, everything it started ends too.

Every start is logged with its owner.
"""

from __future__ import annotations

import logging
import os
import queue
import signal
import subprocess
import sys
import threading
from collections.abc import Callable, Sequence
from concurrent.futures import Future
from pathlib import Path
from typing import Any

log = logging.getLogger("korvel.processes")

# Set in the environment of every child started here: its role, and the
# process that owns it.
ROLE_VARIABLE = "KORVEL_PROCESS_ROLE"
OWNER_VARIABLE = "KORVEL_OWNER_PID"

# Exit code of a child whose owner had already gone when it was about to run.
EXIT_OWNER_GONE = 75

_STILL_ACTIVE = 259
_PROCESS_QUERY_LIMITED_INFORMATION = 0x1000
_ERROR_ACCESS_DENIED = 5


def process_alive(pid: int) -> bool:
    """Whether a live process has this id."""
    if not isinstance(pid, int) or isinstance(pid, bool) or pid <= 0 or pid >= 2**32:
        return False
    if os.name == "nt":
        return _windows_process_alive(pid)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # it exists; it is somebody else's
    except OSError:
        return False
    return not _is_zombie(pid)


def _is_zombie(pid: int) -> bool:
    """A zombie has ended and only waits for its parent to collect it."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text(encoding="ascii", errors="replace")
    except OSError:
        return False
    # the state follows the command name, which is in parentheses and may hold blanks
    return stat[stat.rfind(")") + 2 : stat.rfind(")") + 3] in ("Z", "X")


def _kernel32():
    import ctypes
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.OpenProcess.restype = wintypes.HANDLE
    kernel32.OpenProcess.argtypes = (wintypes.DWORD, wintypes.BOOL, wintypes.DWORD)
    kernel32.GetExitCodeProcess.restype = wintypes.BOOL
    kernel32.GetExitCodeProcess.argtypes = (wintypes.HANDLE, ctypes.POINTER(wintypes.DWORD))
    kernel32.CloseHandle.restype = wintypes.BOOL
    kernel32.CloseHandle.argtypes = (wintypes.HANDLE,)
    kernel32.CreateJobObjectW.restype = wintypes.HANDLE
    kernel32.CreateJobObjectW.argtypes = (wintypes.LPVOID, wintypes.LPCWSTR)
    kernel32.SetInformationJobObject.restype = wintypes.BOOL
    kernel32.SetInformationJobObject.argtypes = (wintypes.HANDLE, ctypes.c_int, wintypes.LPVOID, wintypes.DWORD)
    kernel32.AssignProcessToJobObject.restype = wintypes.BOOL
    kernel32.AssignProcessToJobObject.argtypes = (wintypes.HANDLE, wintypes.HANDLE)
    kernel32.GetCurrentProcess.restype = wintypes.HANDLE
    return kernel32


def _windows_process_alive(pid: int) -> bool:
    import ctypes
    from ctypes import wintypes

    kernel32 = _kernel32()
    handle = kernel32.OpenProcess(_PROCESS_QUERY_LIMITED_INFORMATION, False, pid)
    if not handle:
        # A process that exists but may not be queried (another user's, a
        # protected one) is still alive.
        return ctypes.get_last_error() == _ERROR_ACCESS_DENIED
    try:
        code = wintypes.DWORD()
        if not kernel32.GetExitCodeProcess(handle, ctypes.byref(code)):
            return True
        return code.value == _STILL_ACTIVE
    finally:
        kernel32.CloseHandle(handle)


# ---------------------------------------------------------------------------
# Windows: the owner's kill-on-close job

_JOB_OBJECT_EXTENDED_LIMIT_INFORMATION = 9
_JOB_OBJECT_LIMIT_BREAKAWAY_OK = 0x00000800
_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000

_job_lock = threading.Lock()
_job_handle: int | None = None
_job_holds_owner = False


def _job_limits():
    import ctypes
    from ctypes import wintypes

    class IoCounters(ctypes.Structure):
        _fields_ = [(name, ctypes.c_ulonglong) for name in (
            "ReadOperationCount", "WriteOperationCount", "OtherOperationCount",
            "ReadTransferCount", "WriteTransferCount", "OtherTransferCount")]

    class BasicLimits(ctypes.Structure):
        _fields_ = [
            ("PerProcessUserTimeLimit", ctypes.c_longlong),
            ("PerJobUserTimeLimit", ctypes.c_longlong),
            ("LimitFlags", wintypes.DWORD),
            ("MinimumWorkingSetSize", ctypes.c_size_t),
            ("MaximumWorkingSetSize", ctypes.c_size_t),
            ("ActiveProcessLimit", wintypes.DWORD),
            ("Affinity", ctypes.c_size_t),
            ("PriorityClass", wintypes.DWORD),
            ("SchedulingClass", wintypes.DWORD),
        ]

    class ExtendedLimits(ctypes.Structure):
        _fields_ = [
            ("BasicLimitInformation", BasicLimits),
            ("IoInfo", IoCounters),
            ("ProcessMemoryLimit", ctypes.c_size_t),
            ("JobMemoryLimit", ctypes.c_size_t),
            ("PeakProcessMemoryUsed", ctypes.c_size_t),
            ("PeakJobMemoryUsed", ctypes.c_size_t),
        ]

    limits = ExtendedLimits()
    # Breakaway stays possible for a program that asks for it explicitly
    # (a browser the seller keeps using, say); nothing of the product asks.
    limits.BasicLimitInformation.LimitFlags = _JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | _JOB_OBJECT_LIMIT_BREAKAWAY_OK
    return limits


def hold_children_in_job() -> bool:
    """Windows: puts this process into a job object that kills every process
    in it when its last handle, this process's, closes, so whatever this
    process starts from now on ends with it. Nested inside the desktop
    shell's own job when the shell started this process. Returns whether the
    job holds this process; elsewhere (and on failure) False. Idempotent."""
    global _job_handle, _job_holds_owner
    if os.name != "nt":
        return False
    with _job_lock:
        if _job_handle is not None:
            return _job_holds_owner
        import ctypes

        kernel32 = _kernel32()
        job = kernel32.CreateJobObjectW(None, None)
        if not job:
            log.warning("cannot create the job object for child processes (error %d)", ctypes.get_last_error())
            _job_handle = 0
            return False
        limits = _job_limits()
        if not kernel32.SetInformationJobObject(
            job, _JOB_OBJECT_EXTENDED_LIMIT_INFORMATION, ctypes.byref(limits), ctypes.sizeof(limits)
        ):
            log.warning("cannot make the job object kill on close (error %d)", ctypes.get_last_error())
            kernel32.CloseHandle(job)
            _job_handle = 0
            return False
        _job_handle = job  # never closed: the system closes it when this process ends
        _job_holds_owner = bool(kernel32.AssignProcessToJobObject(job, kernel32.GetCurrentProcess()))
        if not _job_holds_owner:
            log.warning(
                "cannot put pid %d into its job object (error %d); children are added one by one",
                os.getpid(), ctypes.get_last_error(),
            )
        return _job_holds_owner


def _add_to_job(process: subprocess.Popen) -> None:
    """Windows, when this process could not join its own job: the child alone."""
    if os.name != "nt" or _job_holds_owner or not _job_handle:
        return
    handle = getattr(process, "_handle", None)
    if handle is not None and not _kernel32().AssignProcessToJobObject(_job_handle, int(handle)):
        log.warning("pid %d is outside the job object and may outlive pid %d", process.pid, os.getpid())


# ---------------------------------------------------------------------------
# Linux: the parent-death signal, set by a wrapper in the child

# Run as ``python -I -S -c TIE_TO_OWNER OWNER SIGNAL PROGRAM [ARG...]``: sets
# the parent-death signal, checks that the parent is still the owner, then
# becomes PROGRAM (same process id, same environment).
TIE_TO_OWNER = (
    "import ctypes,os,sys\n"
    "libc=ctypes.CDLL(None,use_errno=True)\n"
    "if libc.prctl(1,int(sys.argv[2]),0,0,0)!=0:\n"
    " sys.stderr.write('cannot set the parent-death signal: '+os.strerror(ctypes.get_errno())+'\\n')\n"
    "if os.getppid()!=int(sys.argv[1]):\n"
    " os._exit(%d)\n"
    "os.execvp(sys.argv[3],sys.argv[3:])\n"
) % EXIT_OWNER_GONE


def _can_tie_by_wrapper() -> bool:
    return sys.platform.startswith("linux") and not getattr(sys, "frozen", False) and bool(sys.executable)


def tied_command(command: Sequence[str], death_signal: int = signal.SIGTERM) -> list[str]:
    """``command`` run through the wrapper that ties it to this process (Linux)."""
    if not _can_tie_by_wrapper():
        return list(command)
    return [sys.executable, "-I", "-S", "-c", TIE_TO_OWNER, str(os.getpid()), str(int(death_signal)), *command]


def _tie_in_child(owner: int, death_signal: int) -> Callable[[], None]:
    """The same tie run between fork and exec, for an interpreter that cannot
    run the wrapper (a frozen one); only calls that take no lock."""
    import ctypes

    prctl = ctypes.CDLL(None, use_errno=True).prctl

    def tie() -> None:
        prctl(1, death_signal, 0, 0, 0)
        if os.getppid() != owner:
            os._exit(EXIT_OWNER_GONE)

    return tie


class _Spawner:
    """The one thread that forks this process's children (Linux): it lives as
    long as the process, so the parent-death signal comes only when the
    process ends, not when some short-lived thread that asked for a start does."""

    def __init__(self) -> None:
        self._requests: queue.SimpleQueue[tuple[Callable[[], Any], Future]] = queue.SimpleQueue()
        self._thread: threading.Thread | None = None
        self._lock = threading.Lock()

    def run(self, work: Callable[[], Any]) -> Any:
        with self._lock:
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=self._loop, name="korvel-spawner", daemon=True)
                self._thread.start()
        if threading.current_thread() is self._thread:
            return work()
        answer: Future = Future()
        self._requests.put((work, answer))
        return answer.result()

    def _loop(self) -> None:
        while True:
            work, answer = self._requests.get()
            try:
                answer.set_result(work())
            except BaseException as error:  # handed to the caller
                answer.set_exception(error)


_spawner = _Spawner()

# The children started here, for the diagnostics bundle: (role, process).
_children: list[tuple[str, subprocess.Popen]] = []
_children_lock = threading.Lock()


def owned_children() -> list[dict[str, Any]]:
    """The children this process started that still run: role and pid."""
    with _children_lock:
        _children[:] = [(role, process) for role, process in _children if process.poll() is None]
        return [{"role": role, "pid": process.pid} for role, process in _children]


def _proc_environment(pid: int) -> dict[str, str] | None:
    try:
        raw = Path(f"/proc/{pid}/environ").read_bytes()
    except OSError:
        return None
    values = {}
    for entry in raw.split(b"\0"):
        name, sep, value = entry.partition(b"=")
        if sep and name in (ROLE_VARIABLE.encode(), OWNER_VARIABLE.encode(), b"KORVEL_USER_DATA_DIR"):
            values[name.decode()] = value.decode("utf-8", "replace")
    return values


def _proc_parent(pid: int) -> int | None:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text(encoding="ascii", errors="replace")
        return int(stat[stat.rfind(")") + 2 :].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def _proc_command(pid: int) -> list[str]:
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return []
    return [part.decode("utf-8", "replace") for part in raw.split(b"\0") if part]


def product_processes_on_this_machine(user_data_root: str | None = None) -> list[dict[str, Any]]:
    """Linux: every running process that a part of the product started as an
    owned child (it carries ROLE_VARIABLE), also one whose owner is gone;
    with ``user_data_root``, only those of that data folder (or of none
    named). Elsewhere an empty list."""
    proc = Path("/proc")
    if not sys.platform.startswith("linux") or not proc.is_dir():
        return []
    found = []
    for entry in proc.iterdir():
        if not entry.name.isdigit():
            continue
        pid = int(entry.name)
        environment = _proc_environment(pid)
        if not environment or ROLE_VARIABLE not in environment or not process_alive(pid):
            continue
        root = environment.get("KORVEL_USER_DATA_DIR")
        if user_data_root and root and root.strip() != user_data_root:
            continue
        owner = environment.get(OWNER_VARIABLE, "")
        owner_pid = int(owner) if owner.isdigit() else None
        found.append({
            "role": environment[ROLE_VARIABLE],
            "pid": pid,
            "parent_pid": _proc_parent(pid),
            "owner_pid": owner_pid,
            "owner_alive": process_alive(owner_pid) if owner_pid else False,
            "command": [Path(part).name if index == 0 else part for index, part in enumerate(_proc_command(pid)[:4])],
        })
    return sorted(found, key=lambda item: item["pid"])


def start_owned(
    command: Sequence[str],
    *,
    role: str,
    owner: str,
    death_signal: int = signal.SIGTERM,
    env: dict[str, str] | None = None,
    **popen_options: Any,
) -> subprocess.Popen:
    """Starts ``command`` as a child that ends with this process (see the
    module's text); ``role`` names the child and ``owner`` this process in the
    log line and in the child's environment. Raises what ``Popen`` raises."""
    environment = dict(os.environ if env is None else env)
    environment[ROLE_VARIABLE] = role
    environment[OWNER_VARIABLE] = str(os.getpid())
    options = dict(popen_options)
    if os.name == "nt":
        hold_children_in_job()
        process = subprocess.Popen(list(command), env=environment, **options)
        _add_to_job(process)
    else:
        options.setdefault("start_new_session", True)  # a group of its own, ended as a whole
        if sys.platform.startswith("linux"):
            if _can_tie_by_wrapper():
                command = tied_command(command, death_signal)
            else:
                options["preexec_fn"] = _tie_in_child(os.getpid(), int(death_signal))
        process = _spawner.run(lambda: subprocess.Popen(list(command), env=environment, **options))
    log.info("%s started with pid %d (owner: %s, pid %d)", role, process.pid, owner, os.getpid())
    with _children_lock:
        _children.append((role, process))
    return process


def _signal_group(process: subprocess.Popen, number: int) -> None:
    """Signals the child's process group when it leads one, else the child."""
    if os.name == "nt":
        if number == getattr(signal, "SIGKILL", None):
            process.kill()
        else:
            process.terminate()
        return
    try:
        if os.getpgid(process.pid) == process.pid:
            os.killpg(process.pid, number)
            return
    except ProcessLookupError:
        # The leader has ended (and may be collected already); its group
        # can still hold processes it started.
        try:
            os.killpg(process.pid, number)
        except (ProcessLookupError, PermissionError):
            pass
        return
    except PermissionError:
        return
    try:
        process.send_signal(number)
    except ProcessLookupError:
        pass


def end_process_group(process: subprocess.Popen) -> None:
    """Kills whatever is left in the child's process group (POSIX), once the
    child itself has ended."""
    if os.name == "nt":
        return
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def terminate_gracefully(
    process: subprocess.Popen, grace_seconds: float, ask: Callable[[subprocess.Popen], None] | None = None
) -> None:
    """Asks the process (and its process group) to end, with SIGTERM or
    ``ask``; kills it when it is still running after ``grace_seconds``; then
    ends whatever is left of its group."""
    if process.poll() is None:
        if ask is not None:
            ask(process)
        else:
            _signal_group(process, signal.SIGTERM)
        try:
            process.wait(timeout=grace_seconds)
        except subprocess.TimeoutExpired:
            log.warning("pid %d did not stop within %.0f s; killing it", process.pid, grace_seconds)
            _signal_group(process, getattr(signal, "SIGKILL", signal.SIGTERM))
            try:
                process.wait(timeout=grace_seconds)
            except subprocess.TimeoutExpired:
                log.error("pid %d survived a kill", process.pid)
    end_process_group(process)
