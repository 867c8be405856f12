"""Entry of the auto-reply bot process.

The launcher runs this module as the main program in its "--bot" mode; the
panel's background service starts it the same way. The process records its
id in ``logs/service.pid`` and reports its activity every few seconds in
``supervisor/bot_activity.json`` (read by the desktop shell before disruptive
work), and ends cleanly on SIGTERM or Ctrl+C.
"""

from __future__ import annotations

import json
import logging
import os
import signal
import sys
import threading
import time
from pathlib import Path

ACTIVITY_INTERVAL_SECONDS = 10.0

log = logging.getLogger("korvel.bot")


def _write_json_atomically(path: Path, document: dict) -> None:
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    temporary.write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
    os.replace(temporary, path)


class BotProcess:
    def __init__(self, paths, bot) -> None:
        self.paths = paths
        self.bot = bot
        self.stop_requested = threading.Event()
        self.active_sessions = 0

    def report_activity(self) -> None:
        _write_json_atomically(
            self.paths.bot_activity_file,
            {"pid": os.getpid(), "active_sessions": self.active_sessions, "busy_until": None, "ts": time.time()},
        )

    def run(self) -> int:
        pid_file = self.paths.service_pid_file
        pid_file.write_text(f"{os.getpid()}\n", encoding="ascii")
        print(f"Bot started with PID {os.getpid()} (model {self.bot.model})", flush=True)
        try:
            while True:
                self.report_activity()
                if self.stop_requested.wait(ACTIVITY_INTERVAL_SECONDS):
                    break
        finally:
            self.bot.close()
            self._remove_own_pid_file()
            print("Bot stopped", flush=True)
        return 0

    def _remove_own_pid_file(self) -> None:
        try:
            if self.paths.service_pid_file.read_text(encoding="ascii").strip() == str(os.getpid()):
                self.paths.service_pid_file.unlink()
        except OSError:
            pass


def main() -> int:
    from control_panel import load_runtime_env
    from KorvelAgent import BotConfigurationError, KorvelReplyBot
    from utils.runtime_paths import ensure_runtime_dirs

    paths = ensure_runtime_dirs()
    load_runtime_env()
    try:
        bot = KorvelReplyBot()
    except BotConfigurationError as error:
        print(f"Bot cannot start: {error}", file=sys.stderr, flush=True)
        return 1
    process = BotProcess(paths, bot)
    signal.signal(signal.SIGTERM, lambda *_: process.stop_requested.set())
    try:
        return process.run()
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main())
