"""Supervision of the real runtime: the shell from the build folder, with no
KORVEL_ variable set, finds the runtime assembled beside it (launcher, stand-in
panel, venv), keeps it alive and stops it cleanly."""

from __future__ import annotations

import json
import os
import signal
import threading
import time
import urllib.request
from pathlib import Path

import pytest

from desktop_session import DesktopSession, ShellRun, alive, wait_until

HEALTH_URL = "http://127.0.0.1:8765/api/runtime/startup-health"
FORCED_LINE = "panel did not exit cooperatively within 20 seconds; forcing termination"


def data_root(desktop: DesktopSession) -> Path:
    return desktop.tmp / "home" / ".local" / "share" / "KorvelTendly"


def start_product(desktop: DesktopSession) -> ShellRun:
    """The shell exactly as a user starts it from the build folder."""
    return desktop.start_shell(KORVEL_USER_DATA_DIR=None, KORVEL_RESOURCE_DIR=None)


def heartbeat(desktop: DesktopSession) -> dict:
    try:
        return json.loads((data_root(desktop) / "supervisor" / "supervisor_heartbeat.json").read_text("utf-8"))
    except (OSError, ValueError):
        return {}


def log_text(desktop: DesktopSession) -> str:
    path = data_root(desktop) / "logs" / "supervisor.log"
    return path.read_text("utf-8", "replace") if path.exists() else ""


def health_ok() -> bool:
    try:
        with urllib.request.urlopen(HEALTH_URL, timeout=1.0) as answer:
            return answer.status == 200
    except OSError:
        return False


def cmdline(pid: int) -> list[str]:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().decode("utf-8", "replace").split("\0")
    except OSError:
        return []


def launchers_of(shell_pid: int) -> list[int]:
    """Running launcher processes whose parent is the shell."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        pid = int(entry.name)
        if ppid == shell_pid and alive(pid) and any(arg.endswith("operator_desktop.py") for arg in cmdline(pid)):
            found.append(pid)
    return found


def product_processes(desktop: DesktopSession) -> list[int]:
    """Every live process started for this session's shell: the shell, its web
    view helpers and the runtime all carry the session's XDG_RUNTIME_DIR."""
    needle = f"XDG_RUNTIME_DIR={desktop.tmp / 'run'}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            environ = (entry / "environ").read_bytes()
        except OSError:
            continue
        if needle in environ.split(b"\0") and alive(int(entry.name)):
            found.append(int(entry.name))
    return found


def wait_running(desktop: DesktopSession, shell: ShellRun, timeout: float = 40) -> int:
    """Waits until this shell's heartbeat names a live launcher (the heartbeat
    is rewritten every 5 s, so it may still show an earlier one for a while)
    and the panel answers; returns the launcher's pid."""

    def current():
        beat = heartbeat(desktop)
        child = beat.get("child_pid")
        fresh = beat.get("pid") == shell.pid and beat.get("status") == "running" and child
        return beat if fresh and child in launchers_of(shell.pid) else None

    beat = wait_until(current, timeout, what="this shell's heartbeat to name its running launcher")
    assert beat["app_root"] == str(Path(desktop.shell_exe).parent / "KorvelOperator")
    assert beat["user_data_root"] == str(data_root(desktop))
    wait_until(health_ok, timeout, interval=0.2, what="the panel's health endpoint to answer 200")
    return beat["child_pid"]


class MarkerWatch:
    """Sees a shutdown marker that exists only for a moment."""

    def __init__(self, desktop: DesktopSession):
        self.path = data_root(desktop) / "supervisor" / "shutdown_requested"
        self.content: bytes | None = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        # The marker may be seen between its creation and its one write:
        # keep looking until it has content.
        while not self._stop.is_set() and not self.content:
            try:
                self.content = self.path.read_bytes()
            except OSError:
                pass
            time.sleep(0.002)

    def stop(self) -> bytes | None:
        self._stop.set()
        self._thread.join(5)
        return self.content


def assert_clean_stop(desktop: DesktopSession, shell: ShellRun, launcher: int, watch: MarkerWatch, started: float):
    assert shell.wait(25) == 0, shell.stderr()
    took = time.monotonic() - started
    wait_until(lambda: not product_processes(desktop), 10, what="every process of the product to end")
    assert watch.stop() == b"shutdown\n"
    assert not alive(launcher)
    assert not watch.path.exists(), "the launcher deletes the marker it acted on"
    assert FORCED_LINE not in log_text(desktop)
    assert took < 10, f"quit took {took:.1f}s"


def test_runtime_is_started_and_restarted_when_it_dies(desktop):
    shell = start_product(desktop)
    first = wait_running(desktop, shell)

    os.kill(first, signal.SIGKILL)
    killed = time.monotonic()
    replacement = wait_until(lambda: [p for p in launchers_of(shell.pid) if p != first], 5, interval=0.05,
                             what="a new launcher")[0]
    assert time.monotonic() - killed < 3.0
    assert shell.running()
    second = wait_running(desktop, shell)
    assert second == replacement
    log = log_text(desktop)
    assert f"panel process started with PID: {first}" in log
    assert "panel process exited with status: signal: 9" in log
    assert f"panel process started with PID: {second}" in log


def test_tray_quit_stops_the_runtime_cooperatively(desktop):
    shell = start_product(desktop)
    launcher = wait_running(desktop, shell)
    item = desktop.host.wait_for_items(1)[0]
    watch = MarkerWatch(desktop)
    started = time.monotonic()
    desktop.host.click_menu_item(item, "退出程序")
    assert_clean_stop(desktop, shell, launcher, watch, started)


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_termination_signals_take_the_quit_path(desktop, signal_number):
    shell = start_product(desktop)
    launcher = wait_running(desktop, shell)
    watch = MarkerWatch(desktop)
    started = time.monotonic()
    shell.proc.send_signal(signal_number)
    assert_clean_stop(desktop, shell, launcher, watch, started)


def test_runtime_never_outlives_a_killed_shell_and_a_new_shell_starts_cleanly(desktop):
    shell = start_product(desktop)
    launcher = wait_running(desktop, shell)
    shell.proc.send_signal(signal.SIGKILL)
    shell.wait(5)
    wait_until(lambda: not alive(launcher), 5, interval=0.05, what="the runtime to end with its shell")
    wait_until(lambda: not product_processes(desktop), 10, what="every process of the product to end")

    again = start_product(desktop)
    wait_running(desktop, again)
    # Nothing was left holding the panel's port: the new runtime came up at
    # its first start (the killed shell never logged an exit either).
    assert "panel process exited with status" not in log_text(desktop)
    assert len(launchers_of(again.pid)) == 1
