"""The demo marketplace as a child process of the panel.

With ``KORVEL_MARKETPLACE=demo`` the panel starts ``python -m demo_market``
when it starts and stops it when it stops. The marketplace listens on
127.0.0.1 at ``KORVEL_DEMO_MARKET_PORT``, keeps its state in
``demo_market/`` under the user-data root and ends by itself when the panel
process is gone (it watches its parent), so a killed panel leaves no
marketplace behind. Its output goes to ``logs/demo_market.log``.

The demo shop's token is made here (``marketplace.accounts``) and handed to the
marketplace in its environment, never on its command line.
"""

from __future__ import annotations

import atexit
import logging
import os
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from marketplace.accounts import ensure_demo_account
from panel_settings import PanelSettings, get_settings
from utils.runtime_paths import get_runtime_paths

log = logging.getLogger("korvel.panel.demo_market")

DEMO_MARKET_PACKAGE = "demo_market"
START_WAIT_SECONDS = 15.0
STOP_WAIT_SECONDS = 5.0
LISTENING_PREFIX = "Demo market listening on "


def demo_market_source_root() -> Path:
    """The folder that holds ``demo_market/``: beside the panel folder, in the
    source tree as in the runtime the build assembles."""
    return Path(__file__).resolve().parents[2]


@dataclass
class DemoMarketRun:
    process: subprocess.Popen
    url: str


class DemoMarketProcess:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._run: DemoMarketRun | None = None
        self._error = ""

    def start(self, settings: PanelSettings | None = None) -> dict[str, Any]:
        """Starts the marketplace unless it runs; waits until it listens."""
        settings = settings or get_settings()
        with self._lock:
            if self._run is not None and self._run.process.poll() is None:
                return self._status_locked()
            paths = get_runtime_paths()
            root = demo_market_source_root()
            if not getattr(sys, "frozen", False) and not (root / DEMO_MARKET_PACKAGE / "__main__.py").is_file():
                self._error = f"demo marketplace not found in {root}"
                log.error("%s", self._error)
                return self._status_locked()
            authorisation = ensure_demo_account(paths.root, settings.demo_market_url)
            data_dir = paths.root / "demo_market"
            paths.logs_dir.mkdir(parents=True, exist_ok=True)
            env = {
                **os.environ,
                "KORVEL_DEMO_MARKET_SELLER_TOKEN": authorisation.token,
                "PYTHONUNBUFFERED": "1",
                "PYTHONIOENCODING": "utf-8",
                "PYTHONDONTWRITEBYTECODE": "1",
            }
            entry = [sys.executable, "--demo-market"] if getattr(sys, "frozen", False) else [sys.executable, "-m", DEMO_MARKET_PACKAGE]
            command = [
                *entry,
                "--port", str(settings.demo_market_port),
                "--data-dir", str(data_dir),
                "--parent-pid", str(os.getpid()),
            ]
            log_stream = open(paths.logs_dir / "demo_market.log", "ab")
            try:
                process = subprocess.Popen(
                    command, cwd=str(root), env=env, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=log_stream,
                )
            except OSError as error:
                log_stream.close()
                self._error = f"cannot start the demo marketplace: {error}"
                log.error("%s", self._error)
                return self._status_locked()
            log_stream.close()
            url = _wait_for_listening(process, START_WAIT_SECONDS)
            if url is None:
                _stop_process(process)
                self._error = f"the demo marketplace did not start on port {settings.demo_market_port} (see demo_market.log)"
                log.error("%s", self._error)
                return self._status_locked()
            threading.Thread(target=_drain, args=(process,), name="demo-market-output", daemon=True).start()
            self._run = DemoMarketRun(process, url.rstrip("/"))
            self._error = ""
            log.info("demo marketplace started with pid %d at %s", process.pid, url)
            return self._status_locked()

    def stop(self) -> None:
        with self._lock:
            run, self._run = self._run, None
        if run is not None:
            _stop_process(run.process)
            log.info("demo marketplace stopped")

    def status(self) -> dict[str, Any]:
        with self._lock:
            return self._status_locked()

    def _status_locked(self) -> dict[str, Any]:
        run = self._run
        running = run is not None and run.process.poll() is None
        return {
            "running": running,
            "url": run.url if running else None,
            "buyer_page_url": f"{run.url}/" if running else None,
            "pid": run.process.pid if running else None,
            "error": self._error,
        }


def _wait_for_listening(process: subprocess.Popen, limit: float) -> str | None:
    """Reads the marketplace's first output line; None when it exited or
    said something else."""
    found: list[str] = []

    def read() -> None:
        line = process.stdout.readline().decode("utf-8", "replace").strip()
        if line.startswith(LISTENING_PREFIX):
            found.append(line[len(LISTENING_PREFIX):])

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(limit)
    return found[0] if found else None


def _drain(process: subprocess.Popen) -> None:
    try:
        for _ in process.stdout:
            pass
    except (OSError, ValueError):
        pass


def _stop_process(process: subprocess.Popen) -> None:
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=STOP_WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        try:
            process.wait(timeout=STOP_WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            log.error("demo marketplace pid %d survived a kill", process.pid)


demo_market_process = DemoMarketProcess()
atexit.register(demo_market_process.stop)


def start_demo_market_if_chosen(*, wait: bool = False) -> bool:
    """Starts the demo marketplace when the settings choose it, on a thread of
    its own so that the panel's start does not wait for it (unless ``wait``).
    Returns whether the settings choose it."""
    settings = get_settings()
    if not settings.demo_marketplace:
        return False

    def run() -> None:
        started = time.monotonic()
        status = demo_market_process.start(settings)
        if status["running"]:
            log.info("demo marketplace ready after %.2f s", time.monotonic() - started)

    if wait:
        run()
    else:
        threading.Thread(target=run, name="demo-market-start", daemon=True).start()
    return True


def stop_demo_market() -> None:
    demo_market_process.stop()
