"""Files through which the bot reports itself to the panel and the desktop shell
(``service_pid_file`` and ``bot_activity_file`` of ``RuntimePaths``).

The pid file holds the bot's process id as decimal text. The activity file
is rewritten every few seconds; the shell reads
``pid``, ``active_sessions``, ``busy_until`` and ``ts`` to decide whether the bot
is busy, and the panel reads ``state``, ``message`` and ``code`` to show the
service's health. Both files are replaced atomically so that readers never see
half of one.
"""
from __future__ import annotations

import json
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from utils.atomic_file import write_text_atomically

# Health states the bot reports.
STATE_STARTING = "starting"
STATE_RUNNING = "running"
STATE_CONNECTION_ERROR = "connection_error"
STATE_RISK_PAUSED = "risk_paused"
STATE_EXITED = "exited"
STATE_STOPPED = "stopped"

# A report older than this is no longer a statement about the bot's health.
REPORT_FRESH_SECONDS = 60.0


def write_pid_file(pid_file: Path, pid: int) -> None:
    write_text_atomically(Path(pid_file), f"{pid}\n")


def read_pid_file(pid_file: Path) -> int | None:
    try:
        text = Path(pid_file).read_text(encoding="utf-8").strip()
    except (OSError, UnicodeDecodeError):
        return None
    if text.startswith("+"):
        text = text[1:]
    if not text.isdigit() or not text.isascii():
        return None
    value = int(text)
    return value if 0 < value < 2**32 else None


def remove_pid_file_if_owned(pid_file: Path, pid: int) -> bool:
    """Deletes the pid file only while it still names ``pid``."""
    if read_pid_file(pid_file) != pid:
        return False
    try:
        Path(pid_file).unlink()
    except FileNotFoundError:
        return False
    return True


@dataclass
class ActivityReport:
    pid: int
    state: str
    message: str = ""
    code: str = ""
    active_sessions: int = 0
    busy_until: float | None = None
    started_at: float | None = None

    def to_json(self, now: float) -> dict[str, Any]:
        return {
            "pid": self.pid,
            "active_sessions": self.active_sessions,
            "busy_until": self.busy_until,
            "ts": now,
            "state": self.state,
            "message": self.message,
            "code": self.code,
            "started_at": self.started_at,
        }


def write_activity(activity_file: Path, report: ActivityReport, now: float | None = None) -> None:
    document = report.to_json(time.time() if now is None else now)
    write_text_atomically(
        Path(activity_file),
        json.dumps(document, ensure_ascii=False, separators=(",", ":")),
    )


def read_activity(activity_file: Path) -> dict[str, Any] | None:
    """The last report as a dict, or None when it is missing or unreadable."""
    try:
        text = Path(activity_file).read_text(encoding="utf-8")
        document = json.loads(text)
    except (OSError, UnicodeDecodeError, ValueError):
        return None
    return document if isinstance(document, dict) else None


def report_is_fresh(document: dict[str, Any], now: float | None = None) -> bool:
    ts = document.get("ts")
    if not isinstance(ts, (int, float)) or isinstance(ts, bool):
        return False
    age = (time.time() if now is None else now) - float(ts)
    return -10.0 <= age <= REPORT_FRESH_SECONDS
