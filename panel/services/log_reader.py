"""The log text that the workbench's developer view shows.

Sources: ``bot`` (the bot's ``logs/bot_<time>.log`` files), ``panel``
(``logs/panel.log``) and ``cliproxy`` (``logs/cliproxy.log``, the local model
proxy). "Only this start" limits the bot to the log of its current or last
run and the panel to what it wrote since this panel process started. Only the
tail is returned, cut at a line start.
"""
from __future__ import annotations

import os
from pathlib import Path

LOG_SOURCES = ("bot", "panel", "cliproxy")
TAIL_BYTES = 256 * 1024
BOT_LOGS_COMBINED = 5

PANEL_LOG_NAME = "panel.log"
CLIPROXY_LOG_NAME = "cliproxy.log"


def _size(path: Path) -> int:
    try:
        return path.stat().st_size
    except OSError:
        return 0


def read_tail(path: Path, start: int = 0, limit: int = TAIL_BYTES) -> str:
    """The text of ``path`` from byte ``start`` on, at most the last ``limit``
    bytes of it, beginning at a line start. A missing file reads as ""."""
    try:
        with open(path, "rb") as stream:
            size = os.fstat(stream.fileno()).st_size
            if start > size:  # the file was truncated or replaced since
                start = 0
            begin = max(start, size - limit)
            stream.seek(begin)
            data = stream.read(size - begin)
    except OSError:
        return ""
    if begin > start:
        newline = data.find(b"\n")
        data = data[newline + 1 :] if newline >= 0 else b""
    return data.decode("utf-8", errors="replace")


def bot_logs(logs_dir: Path) -> list[Path]:
    """The bot's log files, oldest first."""
    return sorted(Path(logs_dir).glob("bot_*.log"), key=lambda path: (path.stat().st_mtime, path.name))


class LogReader:
    def __init__(self, logs_dir: Path, panel_log_start: int | None = None) -> None:
        self.logs_dir = Path(logs_dir)
        # where this panel process's own lines begin in panel.log
        self.panel_log_start = _size(self.logs_dir / PANEL_LOG_NAME) if panel_log_start is None else panel_log_start

    def read(self, source: str, only_session: bool, current_bot_log: Path | None = None) -> str:
        if source == "bot":
            return self._bot(only_session, current_bot_log)
        if source == "panel":
            return read_tail(self.logs_dir / PANEL_LOG_NAME, self.panel_log_start if only_session else 0)
        if source == "cliproxy":
            return read_tail(self.logs_dir / CLIPROXY_LOG_NAME)
        raise ValueError(f"unknown log source {source!r}")

    def _bot(self, only_session: bool, current: Path | None) -> str:
        files = bot_logs(self.logs_dir)
        if only_session:
            chosen = current if current is not None and current.exists() else (files[-1] if files else None)
            return read_tail(chosen) if chosen else ""
        parts = []
        for path in files[-BOT_LOGS_COMBINED:]:
            parts.append(f"===== {path.name} =====\n")
            text = read_tail(path)
            parts.append(text if text.endswith("\n") or not text else text + "\n")
        combined = "".join(parts)
        encoded = combined.encode("utf-8")
        if len(encoded) <= TAIL_BYTES:
            return combined
        tail = encoded[-TAIL_BYTES:]
        newline = tail.find(b"\n")
        return tail[newline + 1 :].decode("utf-8", errors="replace")
