"""The auto-reply bot as a background service of the panel.

The bot runs as a process of its own: in the packaged runtime the launcher
executable with "--bot", in a source installation the bot entry ``main.py``
under the same interpreter. Its output goes to ``logs/bot.log``; the bot
itself records its process id in ``logs/service.pid``.
"""

from __future__ import annotations

import os
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from utils.processes import terminate_gracefully
from utils.runtime_paths import get_runtime_paths

STOP_GRACE_SECONDS = 8.0


@dataclass(frozen=True)
class BotServiceStatus:
    running: bool
    pid: int | None
    started_at: float | None
    exit_code: int | None


def bot_command() -> list[str]:
    if getattr(sys, "frozen", False):
        return [sys.executable, "--bot"]
    return [sys.executable, str(Path(__file__).resolve().parent.parent / "main.py")]


class BotService:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._process: subprocess.Popen | None = None
        self._started_at: float | None = None

    def start(self) -> BotServiceStatus:
        with self._lock:
            if self._process is not None and self._process.poll() is None:
                return self._status_locked()
            paths = get_runtime_paths()
            paths.logs_dir.mkdir(parents=True, exist_ok=True)
            environment = dict(os.environ, PYTHONUNBUFFERED="1", PYTHONIOENCODING="utf-8")
            with open(paths.bot_log_file, "ab") as log_file:
                self._process = subprocess.Popen(
                    bot_command(),
                    stdin=subprocess.DEVNULL,
                    stdout=log_file,
                    stderr=subprocess.STDOUT,
                    env=environment,
                    cwd=str(Path(__file__).resolve().parent.parent),
                )
            self._started_at = time.time()
            return self._status_locked()

    def stop(self, grace_seconds: float = STOP_GRACE_SECONDS) -> BotServiceStatus:
        """Asks the bot to end (SIGTERM), kills it when it has not ended
        after ``grace_seconds``."""
        with self._lock:
            if self._process is not None:
                terminate_gracefully(self._process, grace_seconds)
            return self._status_locked()

    def status(self) -> BotServiceStatus:
        with self._lock:
            return self._status_locked()

    def _status_locked(self) -> BotServiceStatus:
        process = self._process
        if process is None:
            return BotServiceStatus(running=False, pid=None, started_at=None, exit_code=None)
        exit_code = process.poll()
        return BotServiceStatus(
            running=exit_code is None,
            pid=process.pid,
            started_at=self._started_at,
            exit_code=exit_code,
        )


bot_service = BotService()
