"""The auto-reply bot as a background service of the panel.

The bot runs as a process of its own: in the packaged runtime the launcher
executable with "--bot", in a source installation the bot entry ``main.py``
under the same interpreter. Its output goes to ``logs/bot_<time>.log``, one
file per start (the newest ``BOT_LOG_FILES_KEPT`` are kept, each rotated by
size by the bot itself); the bot itself records its process id in the pid file and
reports its health in the activity file (``service_pid_file`` and
``bot_activity_file`` of ``RuntimePaths``; formats in ``bot_activity``).

One bot per data folder: the bot holds ``supervisor/bot.lock`` while it runs
and a second one refuses to run beside it. A start while a bot runs (also one
left by an earlier panel or an older version, recognised by the lock, or by
its pid file and a fresh activity report) starts nothing: that bot is taken
over instead. The bot started here ends with this process (``start_owned``).
An exit that nobody asked for is kept as the last exit, with the reason the bot
reported, the exit code, the process id and the log file.

A bot that ends without being told to (killed, crashed; not one the seller
stopped, not one that ended cleanly on a signal, not one whose settings cannot
work) is started again after a pause that grows with each attempt
(``RESTART_PAUSES_SECONDS``), at most ``RESTARTS_PER_HOUR`` times an hour; a
bot that ran ``STABLE_RUN_SECONDS`` starts the pauses over. Each step is
announced (``announce``: the workbench's notice and the phone), and the status
says "restarting" meanwhile. A start or stop by the seller cancels a pending
restart. The restarted bot answers what arrived meanwhile: the marketplace
delivers unacknowledged messages again and the bot answers stored ones still
waiting (``reply.bot_session``).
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

from limits import BOT_LOG_FILES_KEPT
from services.log_reader import LogReader
from utils.log_files import prune_files
from utils.processes import process_alive, start_owned, terminate_gracefully
from utils.runtime_paths import RuntimePaths, get_runtime_paths

from services.bot_activity import (
    STATE_EXITED,
    EXIT_ANOTHER_BOT,
    STATE_STARTING,
    STATE_STOPPED,
    bot_lock_held,
    read_activity,
    read_pid_file,
    remove_pid_file_if_owned,
    report_is_fresh,
)

log = logging.getLogger("korvel.panel.bot")

STOP_GRACE_SECONDS = 10.0
LOCK_RELEASE_SECONDS = 3.0

MESSAGE_STARTED = "客服服务已启动，正在连接Korvel消息通道。"
MESSAGE_ALREADY_RUNNING = "客服服务已在运行，无需重复启动。"
MESSAGE_STOPPING_BUSY = "客服服务正在停止，请稍后再试。"
MESSAGE_STOPPED = "客服服务已停止。"
MESSAGE_NOT_RUNNING = "客服服务当前未运行。"
MESSAGE_SPAWN_FAILED = "客服服务启动失败：无法创建进程。"
MESSAGE_WAITING_REPORT = "正在启动客服服务…"
MESSAGE_RESTART_PENDING = "客服进程意外退出，{pause} 秒后自动重启（本小时第 {attempt} 次）。"
MESSAGE_RESTARTED = "客服进程已自动重启，期间收到的买家消息会继续处理。"
MESSAGE_RESTART_FAILED = "客服进程自动重启失败，请在工作台手动开始接待。"
MESSAGE_RESTART_GIVEN_UP = "客服进程一小时内多次意外退出，已停止自动重启。请查看日志后手动开始接待。"

# automatic restarts of a bot that ended without being told to
RESTART_PAUSES_SECONDS = (2.0, 5.0, 15.0, 30.0, 60.0, 120.0)
RESTARTS_PER_HOUR = 6
STABLE_RUN_SECONDS = 600.0
# exits whose cause a restart cannot cure: the settings must change first
NO_RESTART_CODES = frozenset({"model_config_invalid", "another_bot_running"})
# the code of a report (or exit) that says the marketplace ended the authorisation
AUTHORIZATION_EXPIRED = "authorization_expired"
ADOPTED_WATCH_SECONDS = 1.0

Announce = Callable[[str, str, str], None]  # (kind, message, level)

# why the bot is stopped, and what the reception file then says
STOP_BY_SELLER = "seller"
STOP_FOR_QUIT = "quit"
STOP_INTERRUPTED = "interrupted"
WANTED_ON = "on"
WANTED_AFTER_QUIT = "quit"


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


def _modified(path: Path) -> float:
    try:
        return path.stat().st_mtime
    except OSError:
        return 0.0


def newest_bot_log(logs_dir: Path) -> Path | None:
    logs = sorted(Path(logs_dir).glob("bot_*.log"), key=lambda path: path.stat().st_mtime)
    return logs[-1] if logs else None


@dataclass
class BotRun:
    pid: int
    log_path: Path | None
    started_at: float
    process: subprocess.Popen | None = None  # None for a bot adopted from an earlier panel run
    stop_requested: bool = False
    exited: threading.Event = field(default_factory=threading.Event)
    started_mono: float = field(default_factory=time.monotonic)


class BotService:
    def __init__(
        self,
        paths: RuntimePaths,
        command: Callable[[], list[str]],
        *,
        cwd: Path | None = None,
        extra_env: Mapping[str, str] | None = None,
        stop_grace: float = STOP_GRACE_SECONDS,
        restart_pauses: tuple[float, ...] = RESTART_PAUSES_SECONDS,
        restarts_per_hour: int = RESTARTS_PER_HOUR,
        announce: Announce | None = None,
        clock: Callable[[], float] = time.monotonic,
        wanted_file: Path | None = None,
        on_authorization_expired: Callable[[], object] | None = None,
    ) -> None:
        self.logs_dir = paths.logs_dir
        self.supervisor_dir = paths.supervisor_dir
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
        self._restart_pauses = tuple(restart_pauses) or RESTART_PAUSES_SECONDS
        self._restarts_per_hour = restarts_per_hour
        self._announce = announce if announce is not None else (lambda kind, message, level: None)
        self._clock = clock
        self._restart_times: list[float] = []  # automatic restarts within the last hour
        self._restart_attempt = 0
        self._restart_timer: threading.Timer | None = None
        self._restart_due: float | None = None  # wall-clock time of the pending restart
        self._restart_given_up = False
        # present while the reception is on: a panel that crashed finds it at its next start
        self._wanted_file = Path(wanted_file) if wanted_file else None
        # told whenever the bot reports that the marketplace ended the authorisation
        self._on_authorization_expired = on_authorization_expired

    # -- queries -------------------------------------------------------------

    def _alive(self, run: BotRun) -> bool:
        if run.process is not None:
            # poll() says "running" while the watch thread waits for the same
            # child; the process table knows that an ended bot has ended.
            return not run.exited.is_set() and run.process.poll() is None and process_alive(run.pid)
        if not process_alive(run.pid):
            return False
        if bot_lock_held(self.supervisor_dir) and read_pid_file(self.pid_file) == run.pid:
            return True
        report = read_activity(self.activity_file)
        return bool(report and report.get("pid") == run.pid and report_is_fresh(report))

    def _still_a_bot(self, run: BotRun) -> bool:
        """An adopted pid still runs a bot of this data folder: it holds the
        bot lock under its pid file, or reports itself working."""
        if not process_alive(run.pid):
            return False
        if bot_lock_held(self.supervisor_dir) and read_pid_file(self.pid_file) == run.pid:
            return True
        report = read_activity(self.activity_file)
        return bool(report and report.get("pid") == run.pid and report_is_fresh(report)
                    and report.get("state") not in (STATE_STOPPED, STATE_EXITED))

    def _current_run(self) -> BotRun | None:
        """The running bot, after adopting one left by an earlier panel run (lock held)."""
        if self._run is None:
            # a bot left by an earlier panel run, or started beside this panel, is taken over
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
            threading.Thread(target=self._watch_adopted, args=(candidate,), name=f"bot-watch-{pid}", daemon=True).start()

    def adopt_now(self) -> None:
        """Looks for a bot left by an earlier panel run (at panel start), so
        that its unexpected end is noticed even before anybody asks."""
        with self._lock:
            self._current_run()

    def snapshot(self) -> dict[str, Any]:
        """What the status endpoint reports about the bot (the fields are
        listed in ``services.workbench_status.SNAPSHOT_FIELDS``)."""
        with self._lock:
            run = self._current_run()
            last_exit = dict(self._last_exit) if self._last_exit else None
            log_path = run.log_path if run else self._last_log_path
            restart = self._restart_view()
        if run is None:
            if restart is not None and restart["state"] == "pending":
                health = {"state": "restarting", "message": restart["message"]}
            elif restart is not None:
                health = {"state": STATE_EXITED, "message": restart["message"]}
            else:
                health = {"state": STATE_EXITED, "message": last_exit["message"]} if last_exit else {"state": "stopped", "message": ""}
            if last_exit and last_exit.get("code") == AUTHORIZATION_EXPIRED:
                self._authorization_expired()
            return {
                "process_running": False,
                "service_ready": False,
                "pid": None,
                "service_health": health,
                "last_exit": last_exit,
                "restart": restart,
                "log_path": str(log_path) if log_path else None,
                "started_at": None,
            }
        report = read_activity(self.activity_file)
        if report and report.get("pid") == run.pid and report_is_fresh(report):
            state = str(report.get("state") or STATE_STARTING)
            message = str(report.get("message") or "")
            if report.get("code") == AUTHORIZATION_EXPIRED:
                self._authorization_expired()
        else:
            state, message = STATE_STARTING, MESSAGE_WAITING_REPORT
        return {
            "process_running": True,
            "service_ready": state == "running",
            "pid": run.pid,
            "service_health": {"state": state, "message": message},
            "last_exit": None,
            "restart": None,
            "log_path": str(log_path) if log_path else None,
            "started_at": run.started_at,
        }

    def _authorization_expired(self) -> None:
        """The bot reported that the marketplace ended the authorisation:
        whoever keeps the accounts marks it (outside the service's lock)."""
        if self._on_authorization_expired is None:
            return
        try:
            self._on_authorization_expired()
        except Exception:
            log.exception("marking the ended authorisation failed")

    def _restart_view(self) -> dict[str, Any] | None:
        """The automatic restart, for the status (lock held)."""
        if self._restart_due is not None:
            pause = max(0, round(self._restart_due - time.time()))
            return {
                "state": "pending", "due_at": self._restart_due, "attempt": len(self._restart_times) + 1,
                "message": MESSAGE_RESTART_PENDING.format(pause=pause, attempt=len(self._restart_times) + 1),
            }
        if self._restart_given_up:
            return {"state": "given_up", "due_at": None, "attempt": len(self._restart_times),
                    "message": MESSAGE_RESTART_GIVEN_UP}
        return None

    def current_log_path(self) -> Path | None:
        with self._lock:
            run = self._run
            return run.log_path if run else self._last_log_path

    # -- start ---------------------------------------------------------------

    def start(self, *, automatic: bool = False) -> dict[str, Any]:
        with self._lock:
            if not automatic:
                # the seller's start: a pending automatic restart is not needed any more
                self._cancel_restart()
                self._restart_given_up = False
                self._restart_attempt = 0
            if self._stopping:
                return {"success": False, "status": "stopping", "message": MESSAGE_STOPPING_BUSY}
            if self._current_run() is not None:
                self._set_wanted(True)
                return {"success": True, "status": "already_running", "message": MESSAGE_ALREADY_RUNNING}
            if self._lock_held_by_a_bot():
                # A bot this service does not know holds the data folder:
                # take it over if it can be named, never start a second one.
                self._adopt_orphan()
                log.warning("a bot of this data folder is already running (pid %s); none is started",
                            self._run.pid if self._run else "unknown")
                return {"success": True, "status": "already_running", "message": MESSAGE_ALREADY_RUNNING}
            self.logs_dir.mkdir(parents=True, exist_ok=True)
            log_path = new_bot_log_path(self.logs_dir, datetime.now())
            prune_files(sorted(self.logs_dir.glob("bot_*.log"), key=_modified), BOT_LOG_FILES_KEPT - 1)
            env = {**os.environ, **self._extra_env, "PYTHONUNBUFFERED": "1", "PYTHONIOENCODING": "utf-8", "PYTHONUTF8": "1",
                   "KORVEL_BOT_LOG_FILE": str(log_path)}
            command = self._command()
            try:
                with open(log_path, "ab") as log_stream:
                    process = start_owned(
                        command,
                        role="bot",
                        owner="panel",
                        env=env,
                        stdin=subprocess.DEVNULL,
                        stdout=log_stream,
                        stderr=subprocess.STDOUT,
                        cwd=str(self._cwd) if self._cwd else None,
                        **_detach_options(),
                    )
            except OSError as error:
                log.error("cannot start the bot (%s): %s", command[0], error)
                return {"success": False, "status": "spawn_failed", "code": "spawn_failed", "message": MESSAGE_SPAWN_FAILED}
            run = BotRun(pid=process.pid, log_path=log_path, started_at=time.time(), process=process,
                         started_mono=self._clock())
            self._set_wanted(True)
            self._run = run
            self._last_exit = None
            self._last_log_path = log_path
            log.info("bot pid %d logs to %s", process.pid, log_path.name)
        threading.Thread(target=self._watch, args=(run,), name=f"bot-watch-{run.pid}", daemon=True).start()
        return {"success": True, "status": "started", "message": MESSAGE_STARTED, "pid": run.pid}

    def _lock_held_by_a_bot(self) -> bool:
        """Whether a bot holds the data folder's lock. A bot that has just been
        killed lets go of it only once its last thread has ended, a moment
        after it stopped counting as alive: for a holder that is not alive the
        lock is given that moment."""
        deadline = time.monotonic() + LOCK_RELEASE_SECONDS
        while bot_lock_held(self.supervisor_dir):
            holder = read_pid_file(self.pid_file)
            if (holder is not None and process_alive(holder)) or time.monotonic() >= deadline:
                return True
            time.sleep(0.05)
        return False

    def _watch(self, run: BotRun) -> None:
        assert run.process is not None
        exit_code = run.process.wait()
        self._ended(run, exit_code)

    def _watch_adopted(self, run: BotRun) -> None:
        """An adopted bot is not our child: its end is seen by polling."""
        while self._still_a_bot(run):
            if run.stop_requested:
                return  # stop() waits for it
            time.sleep(ADOPTED_WATCH_SECONDS)
        report = read_activity(self.activity_file)
        clean = bool(report and report.get("pid") == run.pid and report.get("state") == STATE_STOPPED)
        self._ended(run, 0 if clean else None)

    def _ended(self, run: BotRun, exit_code: int | None) -> None:
        announcement = None
        with self._lock:
            run.exited.set()
            if self._run is run:
                self._run = None
            if not run.stop_requested:
                self._last_exit = self._describe_exit(run, exit_code)
                log.warning("bot pid %d exited on its own with code %s", run.pid, exit_code)
                announcement = self._plan_restart(run, exit_code, self._last_exit.get("code", ""))
        remove_pid_file_if_owned(self.pid_file, run.pid)
        if announcement is not None:
            self._tell(*announcement)

    # -- automatic restart ------------------------------------------------------------

    def _plan_restart(self, run: BotRun, exit_code: int | None, code: str) -> tuple[str, str, str] | None:
        """Schedules the restart of a bot that ended without being told to (lock
        held); returns what to announce."""
        if exit_code == 0 or code in NO_RESTART_CODES:
            return None  # ended cleanly on a signal, or a restart would fail the same way
        now = self._clock()
        if now - run.started_mono >= STABLE_RUN_SECONDS:
            self._restart_attempt = 0
        self._restart_times = [moment for moment in self._restart_times if now - moment < 3600.0]
        if len(self._restart_times) >= self._restarts_per_hour:
            self._restart_given_up = True
            log.error("bot ended unexpectedly %d times within an hour; no more automatic restarts",
                      len(self._restart_times) + 1)
            return ("bot_restart_given_up", MESSAGE_RESTART_GIVEN_UP, "error")
        pause = self._restart_pauses[min(self._restart_attempt, len(self._restart_pauses) - 1)]
        self._restart_attempt += 1
        self._cancel_restart()
        self._restart_due = time.time() + pause
        timer = threading.Timer(pause, self._restart_now, args=(self._restart_due,))
        timer.daemon = True
        timer.name = "bot-restart"
        self._restart_timer = timer
        timer.start()
        log.warning("bot restart %d this hour in %.1f s", len(self._restart_times) + 1, pause)
        message = MESSAGE_RESTART_PENDING.format(pause=f"{pause:g}", attempt=len(self._restart_times) + 1)
        return ("bot_exited", message, "warning")

    def resume_if_wanted(self, *, after_quit: bool = False) -> dict[str, Any] | None:
        """At panel start: the reception was on when the previous panel ended
        without the seller stopping it (a crash, a kill, its shell gone; with
        ``after_quit`` also a quit of the product), and no bot runs: start it again."""
        with self._lock:
            wanted = self._wanted()
            running = self._current_run() is not None
        if wanted is None or running or (wanted == WANTED_AFTER_QUIT and not after_quit):
            return None
        log.warning("the reception was on when the previous panel ended; starting the bot again")
        answer = self.start(automatic=True)
        if answer.get("success"):
            self._tell("bot_restarted", MESSAGE_RESTARTED, "info")
        return answer

    def _wanted(self) -> str | None:
        if self._wanted_file is None:
            return None
        try:
            return self._wanted_file.read_text(encoding="utf-8").strip() or WANTED_ON
        except OSError:
            return None

    def _set_wanted(self, wanted: bool, how: str = WANTED_ON) -> None:
        if self._wanted_file is None:
            return
        try:
            if wanted:
                if self._wanted() != how:
                    self._wanted_file.parent.mkdir(parents=True, exist_ok=True)
                    self._wanted_file.write_text(how + "\n", encoding="utf-8")
            else:
                self._wanted_file.unlink(missing_ok=True)
        except OSError as error:
            log.warning("cannot record whether the reception is on: %s", error)

    def _cancel_restart(self) -> None:
        if self._restart_timer is not None:
            self._restart_timer.cancel()
        self._restart_timer = None
        self._restart_due = None

    def _restart_now(self, due: float) -> None:
        with self._lock:
            if self._restart_due != due:
                return  # cancelled or replaced meanwhile
            self._restart_timer = None
            self._restart_due = None
            self._restart_times.append(self._clock())
        answer = self.start(automatic=True)
        if answer.get("success"):
            log.info("bot restarted automatically (%s)", answer.get("status"))
            self._tell("bot_restarted", MESSAGE_RESTARTED, "info")
        else:
            log.error("automatic bot restart failed: %s", answer.get("status"))
            self._tell("bot_restart_failed", MESSAGE_RESTART_FAILED, "error")

    def _tell(self, kind: str, message: str, level: str) -> None:
        try:
            self._announce(kind, message, level)
        except Exception:
            log.exception("announcing %s failed", kind)

    def _describe_exit(self, run: BotRun, exit_code: int | None) -> dict[str, Any]:
        report = read_activity(self.activity_file)
        message, code = "", ""
        if report and report.get("pid") == run.pid and report.get("state") == STATE_EXITED:
            message = str(report.get("message") or "")
            code = str(report.get("code") or "")
        if not message and exit_code == EXIT_ANOTHER_BOT:
            message, code = MESSAGE_ALREADY_RUNNING, "another_bot_running"
        if not message:
            message = f"客服进程意外退出（退出码 {exit_code}）。" if exit_code is not None else "客服进程意外退出。"
            code = code or "process_exited"
        return {
            "message": message,
            "code": code,
            "exit_code": exit_code,
            "pid": run.pid,
            "log_path": str(run.log_path) if run.log_path else None,
        }

    # -- stop ----------------------------------------------------------------

    def stop(self, *, reason: str = STOP_BY_SELLER) -> dict[str, Any]:
        """Stops the bot. ``reason``: the seller's stop (the reception stays
        off), the product quitting (the reception comes back at the next start
        when the seller chose so) or the product interrupted (its shell died:
        the reception comes back at the next start)."""
        with self._lock:
            if self._stopping:
                return {"success": False, "message": MESSAGE_STOPPING_BUSY}
            # no automatic restart after any stop
            self._cancel_restart()
            self._restart_given_up = False
            run = self._current_run()
            if reason == STOP_BY_SELLER:
                self._set_wanted(False)
            elif run is not None:
                # the reception was on: whether it comes back depends on why it ends
                self._set_wanted(True, WANTED_AFTER_QUIT if reason == STOP_FOR_QUIT else WANTED_ON)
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
            terminate_gracefully(run.process, self._stop_grace, ask=_ask_to_stop)
            return
        # adopted bot: not our child, so poll for its end; a pid whose bot has
        # ended may belong to another program by now (or host no bot any more)
        if not self._still_a_bot(run):
            return
        try:
            os.kill(run.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + self._stop_grace
        while time.monotonic() < deadline and process_alive(run.pid):
            time.sleep(0.1)
        if process_alive(run.pid):
            try:
                os.kill(run.pid, getattr(signal, "SIGKILL", signal.SIGTERM))
            except ProcessLookupError:
                pass


def _detach_options() -> dict[str, Any]:
    """The bot gets its own process group, so a console signal for the panel
    does not reach it (on POSIX ``start_owned`` gives it a session of its own)."""
    if os.name == "nt":
        flags = getattr(subprocess, "CREATE_NEW_PROCESS_GROUP", 0) | getattr(subprocess, "CREATE_NO_WINDOW", 0)
        return {"creationflags": flags}
    return {}


def _ask_to_stop(process: subprocess.Popen) -> None:
    try:
        if os.name == "nt":
            process.send_signal(signal.CTRL_BREAK_EVENT)  # handled by the bot like SIGTERM
        else:
            os.killpg(process.pid, signal.SIGTERM)  # the bot and whatever it started
    except ProcessLookupError:
        pass
    except OSError:
        try:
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


RECEPTION_WANTED_FILE = "reception_on"


def restart_pauses_setting(environ: Mapping[str, str] | None = None) -> tuple[float, ...]:
    """``KORVEL_BOT_RESTART_PAUSES``: the pauses before automatic restarts, in
    seconds separated by commas (tests shorten them); the defaults otherwise."""
    raw = (os.environ if environ is None else environ).get("KORVEL_BOT_RESTART_PAUSES", "")
    try:
        pauses = tuple(float(part) for part in raw.split(",") if part.strip())
    except ValueError:
        pauses = ()
    return pauses if pauses and all(0 <= pause <= 3600 for pause in pauses) else RESTART_PAUSES_SECONDS


def announce_bot_event(kind: str, message: str, level: str) -> None:
    """The workbench's notice (the bot's event feed) and a phone notification."""
    from services import phone_notify
    from services.conversations import store

    store().emit({"type": "service_event", "kind": kind, "message": message, "level": level,
                  "auto_recovery": kind == "bot_exited", "expires_at": None})
    if level != "info":
        phone_notify.notify_in_background(phone_notify.KIND_BOT_EXIT, message)


def mark_ended_authorization() -> None:
    """The account whose authorisation the bot saw end is marked expired, so
    that every display of the workbench (status, task list, tray) says so."""
    from services.accounts import mark_expired_from_bot_state

    mark_expired_from_bot_state()


def get_bot_service() -> BotService:
    """The bot service of the current user-data root."""
    paths = get_runtime_paths()
    with _registry_lock:
        service = _services.get(paths.root)
        if service is None:
            service = _services[paths.root] = BotService(
                paths, bot_command, cwd=PANEL_ROOT,
                restart_pauses=restart_pauses_setting(), announce=announce_bot_event,
                wanted_file=paths.data_dir / RECEPTION_WANTED_FILE,
                on_authorization_expired=mark_ended_authorization,
            )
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
