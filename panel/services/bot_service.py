"""The auto-reply bot as a background service of the panel.

The bot runs as a process of its own: in the packaged runtime the launcher
executable with "--bot", in a source installation the bot entry ``main.py``
under the same interpreter. Its output goes to ``logs/bot_<time>.log``, one
file per start; the bot itself records its process id in the pid file and
reports its health in the activity file (``service_pid_file`` and
``bot_activity_file`` of ``RuntimePaths``; formats in ``bot_activity``).

One bot at a time: a start while a bot runs (also one left by an earlier panel
run, recognised by its pid file and a fresh activity report) starts nothing.
An exit that nobody asked for is kept as the last exit, with the reason the bot
reported, the exit code, the process id and the log file.
"""

from __future__ import annotations

import logging
import os
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Any

from services.log_reader import LogReader
from utils.runtime_paths import RuntimePaths, get_runtime_paths

from services.bot_activity import (
    STATE_EXITED,
    STATE_STARTING,
    read_activity,
    read_pid_file,
    remove_pid_file_if_owned,
    report_is_fresh,
)

log = logging.getLogger("korvel.panel.bot")

STOP_GRACE_SECONDS = 10.0
KILL_WAIT_SECONDS = 5.0

MESSAGE_STARTED = "客服服务已启动，正在连接Korvel消息通道。"
MESSAGE_ALREADY_RUNNING = "客服服务已在运行，无需重复启动。"
MESSAGE_STOPPING_BUSY = "客服服务正在停止，请稍后再试。"
MESSAGE_STOPPED = "客服服务已停止。"
MESSAGE_NOT_RUNNING = "客服服务当前未运行。"
MESSAGE_SPAWN_FAILED = "客服服务启动失败：无法创建进程。"
MESSAGE_WAITING_REPORT = "正在启动客服服务…"


def bot_log_name(moment: datetime) -> str:
    return f"bot_{moment:%Y%m%d_%H%M%S}.log"


def new_bot_log_path(logs_dir: Path, moment: datetime) -> Path:
    """logs/bot_<time>.log, with a counter when two starts share a second."""
    base = Path(logs_dir) / bot_log_name(moment)
    candidate, counter = base, 2
    while candidate.exists():
        candidate = base.with_name(f"{base.stem}_{counter}{base.suffix}")
        counter += 1
    return candidate


def newest_bot_log(logs_dir: Path) -> Path | None:
    logs = sorted(Path(logs_dir).glob("bot_*.log"), key=lambda path: path.stat().st_mtime)
    return logs[-1] if logs else None


def pid_alive(pid: int) -> bool:
    """Whether a live process has this id (POSIX; EPERM also means it exists).
    A zombie, which has ended but not been reaped by its parent, is not alive."""
    if os.name != "posix":
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    except OSError:
        return False
    return not _is_zombie(pid)


def _is_zombie(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text(encoding="ascii", errors="replace")
    except OSError:
        return False
    # the state follows the command name, which is in parentheses and may hold blanks
    return stat[stat.rfind(")") + 2 : stat.rfind(")") + 3] == "Z"


@dataclass
class BotRun:
    pid: int
    log_path: Path | None
    started_at: float
    process: subprocess.Popen | None = None  # None for a bot adopted from an earlier panel run
    stop_requested: bool = False
    exited: threading.Event = field(default_factory=threading.Event)


class BotService:
    def __init__(
        self,
        paths: RuntimePaths,
        command: Callable[[], list[str]],
        *,
        cwd: Path | None = None,
        extra_env: Mapping[str, str] | None = None,
        stop_grace: float = STOP_GRACE_SECONDS,
    ) -> None:
        self.logs_dir = paths.logs_dir
        self.pid_file = paths.service_pid_file
        self.activity_file = paths.bot_activity_file
        self._command = command
        self._cwd = cwd
        self._extra_env = dict(extra_env or {})
        self._stop_grace = stop_grace
        self._lock = threading.Lock()
        self._run: BotRun | None = None
        self._stopping = False
        self._last_exit: dict[str, Any] | None = None
        self._last_log_path: Path | None = None
        self._adoption_checked = False

    # -- queries -------------------------------------------------------------

    def _alive(self, run: BotRun) -> bool:
        if run.process is not None:
            return run.process.poll() is None and not run.exited.is_set()
        if not pid_alive(run.pid):
            return False
        report = read_activity(self.activity_file)
        return bool(report and report.get("pid") == run.pid and report_is_fresh(report))

    def _current_run(self) -> BotRun | None:
        """The running bot, after adopting one left by an earlier panel run (lock held)."""
        if not self._adoption_checked:
            self._adoption_checked = True
            self._adopt_orphan()
        run = self._run
        if run is not None and run.process is None and not self._alive(run):
            self._run = None
            remove_pid_file_if_owned(self.pid_file, run.pid)
            return None
        return run if run is not None and self._alive(run) else None

    def _adopt_orphan(self) -> None:
        pid = read_pid_file(self.pid_file)
        if pid is None or pid == os.getpid():
            return
        candidate = BotRun(pid=pid, log_path=newest_bot_log(self.logs_dir), started_at=time.time())
        if self._alive(candidate):
            log.info("adopting the bot process %d left by an earlier panel run", pid)
            self._run = candidate
            self._last_log_path = candidate.log_path

    def snapshot(self) -> dict[str, Any]:
        """What the status endpoint reports about the bot (the fields are
        listed in ``services.workbench_status.SNAPSHOT_FIELDS``)."""
        with self._lock:
            run = self._current_run()
            last_exit = dict(self._last_exit) if self._last_exit else None
            log_path = run.log_path if run else self._last_log_path
        if run is None:
            health = {"state": STATE_EXITED, "message": last_exit["message"]} if last_exit else {"state": "stopped", "message": ""}
            return {
                "process_running": False,
                "service_ready": False,
                "pid": None,
                "service_health": health,
                "last_exit": last_exit,
                "log_path": str(log_path) if log_path else None,
                "started_at": None,
            }
        report = read_activity(self.activity_file)
        if report and report.get("pid") == run.pid and report_is_fresh(report):
            state = str(report.get("state") or STATE_STARTING)
            message = str(report.get("message") or "")
        else:
            state, message = STATE_STARTING, MESSAGE_WAITING_REPORT
        return {
            "process_running": True,
            "service_ready": state == "running",
            "pid": run.pid,
            "service_health": {"state": state, "message": message},
            "last_exit": None,
            "log_path": str(log_path) if log_path else None,
            "started_at": run.started_at,
        }

    def current_log_path(self) -> Path | None:
        with self._lock:
            run = self._run
            return run.log_path if run else self._last_log_path

    # -- start ---------------------------------------------------------------

    def start(self) -> dict[str, Any]:
        with self._lock:
            if self._stopping:
                return {"success": False, "status": "stopping", "message": MESSAGE_STOPPING_BUSY}
            if self._current_run() is not None:
                return {"success": True, "status": "already_running", "message": MESSAGE_ALREADY_RUNNING}
            self.logs_dir.mkdir(parents=True, exist_ok=True)
            log_path = new_bot_log_path(self.logs_dir, datetime.now())
            env = {**os.environ, **self._extra_env, "PYTHONUNBUFFERED": "1", "PYTHONIOENCODING": "utf-8", "PYTHONUTF8": "1"}
            command = self._command()
            try:
                with open(log_path, "ab") as log_stream:
                    process = subprocess.Popen(
                        command,
                        stdin=subprocess.DEVNULL,
                        stdout=log_stream,
                        stderr=subprocess.STDOUT,
                        cwd=str(self._cwd) if self._cwd else None,
                        env=env,
                        **_detach_options(),
                    )
            except OSError as error:
                log.error("cannot start the bot (%s): %s", command[0], error)
                return {"success": False, "status": "spawn_failed", "code": "spawn_failed", "message": MESSAGE_SPAWN_FAILED}
            run = BotRun(pid=process.pid, log_path=log_path, started_at=time.time(), process=process)
            self._run = run
            self._last_exit = None
            self._last_log_path = log_path
            log.info("bot started with pid %d, log %s", process.pid, log_path.name)
        threading.Thread(target=self._watch, args=(run,), name=f"bot-watch-{run.pid}", daemon=True).start()
        return {"success": True, "status": "started", "message": MESSAGE_STARTED, "pid": run.pid}

    def _watch(self, run: BotRun) -> None:
        assert run.process is not None
        exit_code = run.process.wait()
        with self._lock:
            run.exited.set()
            if self._run is run:
                self._run = None
            if not run.stop_requested:
                self._last_exit = self._describe_exit(run, exit_code)
                log.warning("bot pid %d exited on its own with code %s", run.pid, exit_code)
        remove_pid_file_if_owned(self.pid_file, run.pid)

    def _describe_exit(self, run: BotRun, exit_code: int) -> dict[str, Any]:
        report = read_activity(self.activity_file)
        message, code = "", ""
        if report and report.get("pid") == run.pid and report.get("state") == STATE_EXITED:
            message = str(report.get("message") or "")
            code = str(report.get("code") or "")
        if not message:
            message = f"客服进程意外退出（退出码 {exit_code}）。"
            code = code or "process_exited"
        return {
            "message": message,
            "code": code,
            "exit_code": exit_code,
            "pid": run.pid,
            "log_path": str(run.log_path) if run.log_path else None,
        }

    # -- stop ----------------------------------------------------------------

    def stop(self) -> dict[str, Any]:
        with self._lock:
            if self._stopping:
                return {"success": False, "message": MESSAGE_STOPPING_BUSY}
            run = self._current_run()
            if run is None:
                return {"success": True, "status": "not_running", "message": MESSAGE_NOT_RUNNING}
            run.stop_requested = True
            self._stopping = True
        try:
            self._terminate(run)
        finally:
            with self._lock:
                self._stopping = False
                if self._run is run:
                    self._run = None
            remove_pid_file_if_owned(self.pid_file, run.pid)
        log.info("bot pid %d stopped", run.pid)
        return {"success": True, "status": "stopped", "message": MESSAGE_STOPPED}

    def _terminate(self, run: BotRun) -> None:
        if run.process is not None:
            _ask_to_stop(run.process)
            try:
                run.process.wait(timeout=self._stop_grace)
            except subprocess.TimeoutExpired:
                log.warning("bot pid %d did not stop within %.0f s; killing it", run.pid, self._stop_grace)
                run.process.kill()
                try:
                    run.process.wait(timeout=KILL_WAIT_SECONDS)
                except subprocess.TimeoutExpired:
                    log.error("bot pid %d survived a kill", run.pid)
            return
        # adopted bot: not our child, so poll for its end
        try:
            os.kill(run.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + self._stop_grace
        while time.monotonic() < deadline and pid_alive(run.pid):
            time.sleep(0.1)
        if pid_alive(run.pid):
            try:
                os.kill(run.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def _detach_options() -> dict[str, Any]:
    """The bot gets its own process group, so a console signal for the panel does not reach it."""
    if os.name == "nt":
        flags = getattr(subprocess, "CREATE_NEW_PROCESS_GROUP", 0) | getattr(subprocess, "CREATE_NO_WINDOW", 0)
        return {"creationflags": flags}
    return {"start_new_session": True}


def _ask_to_stop(process: subprocess.Popen) -> None:
    try:
        if os.name == "nt":
            process.send_signal(signal.CTRL_BREAK_EVENT)  # handled by the bot like SIGTERM
        else:
            process.terminate()
    except OSError:
        pass


PANEL_ROOT = Path(__file__).resolve().parent.parent


def bot_command() -> list[str]:
    if getattr(sys, "frozen", False):
        return [sys.executable, "--bot"]
    return [sys.executable, str(PANEL_ROOT / "main.py")]

_services: dict[Path, BotService] = {}
_log_readers: dict[Path, LogReader] = {}
_registry_lock = threading.Lock()


def get_bot_service() -> BotService:
    """The bot service of the current user-data root."""
    paths = get_runtime_paths()
    with _registry_lock:
        service = _services.get(paths.root)
        if service is None:
            service = _services[paths.root] = BotService(paths, bot_command, cwd=PANEL_ROOT)
        return service


def get_log_reader() -> LogReader:
    """The reader of the logs of the current user-data root. The first call
    (at panel start) fixes where this panel process's part of panel.log begins."""
    paths = get_runtime_paths()
    with _registry_lock:
        reader = _log_readers.get(paths.logs_dir)
        if reader is None:
            reader = _log_readers[paths.logs_dir] = LogReader(paths.logs_dir)
        return reader
