"""Entry of the auto-reply bot process.

The launcher runs this module as the main program in its "--bot" mode; the
panel's background service starts it the same way. The process records its
id in the pid file, reports its health and activity every few seconds in the
activity file (``service_pid_file`` and ``bot_activity_file`` of
``RuntimePaths``; read by the panel, and by the desktop shell before
disruptive work), and ends cleanly on SIGTERM, Ctrl+C or, on
Windows, Ctrl+Break. Its log lines go to standard error, which the panel
routes into the bot's log file.
"""

from __future__ import annotations

import logging
import os
import signal
import sys
import threading

LOG_FORMAT = "%(asctime)s %(levelname)s %(message)s"


def install_stop_signals(stop: threading.Event) -> None:
    def request_stop(*_: object) -> None:
        stop.set()

    for name in ("SIGTERM", "SIGINT", "SIGBREAK"):
        number = getattr(signal, name, None)
        if number is not None:
            signal.signal(number, request_stop)


def main() -> int:
    logging.basicConfig(level=logging.INFO, format=LOG_FORMAT, stream=sys.stderr)
    from panel_settings import load_runtime_env
    from reply.bot_runner import run_bot
    from utils.runtime_paths import ensure_runtime_dirs

    paths = ensure_runtime_dirs()
    load_runtime_env()
    stop = threading.Event()
    install_stop_signals(stop)
    return run_bot(paths, stop_event=stop)


if __name__ == "__main__":
    if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main())
