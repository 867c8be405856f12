"""Fault injection: kill -9 of the shell, the launcher (which hosts the
panel) and the bot at random moments, for a bounded time, then a clean quit
and a fresh start. Throughout, the state files are whole JSON documents;
afterwards no process of the product is left, the login made before the
faults still holds and the workbench answers again.

KORVEL_FAULT_SECONDS bounds the loop (default 30); KORVEL_FAULT_SEED repeats
a run (the seed is printed)."""

from __future__ import annotations

import json
import os
import random
import signal
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

from desktop_session import DesktopSession, wait_until
from test_supervision import (
    alive,
    data_root,
    health_ok,
    launchers_of,
    product_processes,
    start_product,
)

PANEL = "http://127.0.0.1:8765"
FAULT_SECONDS = float(os.environ.get("KORVEL_FAULT_SECONDS", "30"))
# The shell starts its runtime at most five times a run: four launcher kills,
# then the shell itself goes.
LAUNCHER_KILLS_PER_SHELL = 4
# A configuration with which the bot starts (its model service is never contacted).
BOT_SETTINGS = "API_KEY=sk-fault-test\nMODEL_BASE_URL=http://127.0.0.1:9/v1\nCOOKIES_STR=unb=2200000000001; cookie2=fault\n"


class StateFileWatch:
    """Reads the state files over and over; every read must be whole JSON."""

    def __init__(self, root: Path):
        self.files = [root / "supervisor" / "supervisor_heartbeat.json", root / "supervisor" / "bot_activity.json"]
        self.results_dir = root / "supervisor" / "action_results"
        self.broken: list[str] = []
        self.reads = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            candidates = list(self.files)
            if self.results_dir.is_dir():
                candidates += [p for p in self.results_dir.iterdir() if p.suffix == ".json"]
            for path in candidates:
                try:
                    text = path.read_bytes()
                except OSError:
                    continue
                self.reads += 1
                try:
                    if not isinstance(json.loads(text), dict):
                        self.broken.append(f"{path.name}: not an object")
                except ValueError:
                    self.broken.append(f"{path.name}: {text[:80]!r}")
            time.sleep(0.01)

    def stop(self):
        self._stop.set()
        self._thread.join(5)


def request(method: str, path: str, cookie: str = "", token: str = "", body: bytes | None = None):
    headers = {"Origin": PANEL}
    if cookie:
        headers["Cookie"] = cookie
    if token:
        headers["X-Korvel-Token"] = token
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    call = urllib.request.Request(PANEL + path, data=body, method=method, headers=headers)
    try:
        with urllib.request.urlopen(call, timeout=30) as answer:
            return answer.status, answer.read(), answer.headers
    except urllib.error.HTTPError as error:
        return error.code, error.read(), error.headers


def log_in(root: Path) -> tuple[str, str]:
    settings = dict(line.split("=", 1) for line in (root / ".env").read_text().splitlines() if "=" in line)
    form = f"email={settings['ADMIN_LOGIN_EMAIL']}&password={settings['ADMIN_MASTER_KEY']}".encode()
    status, body, headers = request("POST", "/api/login", body=form)
    assert status == 200, body
    cookie = headers["Set-Cookie"].split(";", 1)[0]
    return cookie, json.loads(body)["request_token"]


def bot_pid(root: Path) -> int | None:
    try:
        pid = int((root / "logs" / "service.pid").read_text().strip())
    except (OSError, ValueError):
        return None
    return pid if alive(pid) else None


def kill(pid: int | None) -> bool:
    if pid is None:
        return False
    try:
        os.kill(pid, signal.SIGKILL)
        return True
    except ProcessLookupError:
        return False


def test_random_kills_leave_whole_files_no_orphans_and_a_working_workbench(desktop: DesktopSession):
    seed = int(os.environ.get("KORVEL_FAULT_SEED", str(random.randrange(1 << 30))))
    print(f"fault injection seed {seed}")
    chance = random.Random(seed)
    root = data_root(desktop)
    root.mkdir(parents=True)
    (root / ".env").write_text(BOT_SETTINGS)

    shell = start_product(desktop)
    wait_until(health_ok, 60, interval=0.2, what="the first start")
    cookie, token = log_in(root)
    watch = StateFileWatch(root)
    kills = {"shell": 0, "launcher": 0, "bot": 0}
    start_answers: list[str] = []
    launcher_kills = 0
    deadline = time.monotonic() + FAULT_SECONDS
    try:
        while time.monotonic() < deadline:
            # Mostly a runtime that is up, with its bot; sometimes one still starting.
            if chance.random() < 0.8:
                try:
                    wait_until(health_ok, 20, interval=0.1, what="the panel")
                    status, body, _ = request("POST", "/api/start", cookie, token, b"")
                    start_answers.append(f"{status} {body[:100]!r}")
                except (OSError, TimeoutError) as error:  # the runtime may be going down meanwhile
                    start_answers.append(repr(error)[:100])
            time.sleep(chance.uniform(0.0, 2.5))
            choice = chance.choice(["shell", "launcher", "launcher", "bot", "bot"])
            if choice == "launcher" and launcher_kills >= LAUNCHER_KILLS_PER_SHELL:
                choice = "shell"
            if choice == "shell":
                runtime = launchers_of(shell.pid)
                if kill(shell.pid):
                    kills["shell"] += 1
                shell.wait(10)
                # The runtime goes with its shell (parent-death signal). Its
                # launcher, no longer the shell's child once the shell is
                # gone, is followed by its pid: until it has ended it still
                # answers health checks, which must come from the new runtime.
                wait_until(lambda: not any(alive(pid) for pid in runtime), 10, what="the launcher to end with its shell")
                shell = start_product(desktop)
                launcher_kills = 0
            elif choice == "launcher":
                found = launchers_of(shell.pid)
                if found and kill(found[0]):
                    kills["launcher"] += 1
                    launcher_kills += 1
            else:
                # The bot may still be on its way up: give it a moment.
                try:
                    found = wait_until(lambda: bot_pid(root), 3, interval=0.05, what="the bot")
                except TimeoutError:
                    found = None
                if kill(found):
                    kills["bot"] += 1
        print(f"kills: {kills}")
        print("start answers:", *start_answers[:6], sep="\n  ")

        # Settle: the last shell's runtime answers again (its own launcher,
        # not one that is still on its way down).
        wait_until(lambda: launchers_of(shell.pid) and health_ok(), 60, interval=0.2, what="the panel after the faults")
    finally:
        watch.stop()
    assert watch.reads > 100, "the watch read the state files"
    assert watch.broken == [], watch.broken[:5]

    # A clean quit leaves nothing behind, an adopted bot included.
    shell.proc.send_signal(signal.SIGTERM)
    assert shell.wait(30) == 0, shell.stderr()
    wait_until(lambda: not product_processes(desktop), 15, what="every process of the product to end")

    # A fresh start: the workbench answers and the login made before the faults still holds.
    shell = start_product(desktop)
    wait_until(health_ok, 60, interval=0.2, what="the fresh start")
    status, body, _ = request("GET", "/", cookie)
    assert status == 200 and "今日消息" in body.decode("utf-8"), status
    status, body, _ = request("GET", "/api/status", cookie)
    assert status == 200, body
    for name in ("supervisor/supervisor_heartbeat.json",):
        assert isinstance(json.loads((root / name).read_text()), dict)
    shell.proc.send_signal(signal.SIGTERM)
    assert shell.wait(30) == 0
    wait_until(lambda: not product_processes(desktop), 15, what="every process of the product to end")
