"""Log files that rotate by size, for the processes whose standard output and
error go into their own log file (the bot), for the output of a program the
panel starts (the tunnel client) and for files written now and then
(the launcher's error log).

The process's logging writes through ``FollowingRotatingFileHandler``; at each
rotation the handler also points the process's standard output and error
(descriptors 1 and 2) at the new file, so that what bypasses logging (a
crash's traceback, a stray print) never grows a file that was rotated away.
A year of running leaves at most ``backups + 1`` files of ``max_bytes``.
"""

from __future__ import annotations

import logging
import logging.handlers
import os
import sys
import threading
from pathlib import Path
from typing import BinaryIO

from limits import LOG_BACKUP_FILES, LOG_FILE_MAX_BYTES


class FollowingRotatingFileHandler(logging.handlers.RotatingFileHandler):
    def __init__(self, path: Path, *, max_bytes: int = LOG_FILE_MAX_BYTES, backups: int = LOG_BACKUP_FILES,
                 follow_std: bool = True) -> None:
        super().__init__(path, maxBytes=max_bytes, backupCount=backups, encoding="utf-8")
        self._follow_std = follow_std

    def doRollover(self) -> None:  # noqa: N802 (logging's name)
        super().doRollover()
        if self._follow_std and self.stream is not None:
            for stream in (sys.stdout, sys.stderr):
                try:
                    stream.flush()
                except (OSError, ValueError):
                    pass
            for descriptor in (1, 2):
                try:
                    os.dup2(self.stream.fileno(), descriptor)
                except OSError:
                    pass


def log_to_rotating_file(path: Path, log_format: str, *, level: int = logging.INFO) -> logging.Handler:
    """Sends the root logger to ``path`` (rotated by size)."""
    handler = FollowingRotatingFileHandler(Path(path))
    handler.setFormatter(logging.Formatter(log_format))
    root = logging.getLogger()
    for old in list(root.handlers):
        root.removeHandler(old)
    root.addHandler(handler)
    root.setLevel(level)
    return handler


def prune_files(paths: list[Path], keep: int) -> list[Path]:
    """Deletes all but the last ``keep`` of ``paths`` (oldest first), with
    their rotated parts (``name.1``, ``name.2``, ...); returns what went."""
    removed = []
    for path in paths[: max(0, len(paths) - keep)]:
        for candidate in [path, *sorted(path.parent.glob(path.name + ".*"))]:
            try:
                candidate.unlink()
                removed.append(candidate)
            except OSError:
                pass
    return removed


def roll_over_if_large(path: Path, *, max_bytes: int = LOG_FILE_MAX_BYTES, backups: int = LOG_BACKUP_FILES) -> bool:
    """Before appending to a log that is written now and then: moves it to
    ``name.1`` (and older parts one further, dropping the last) once it has
    reached ``max_bytes``. True when it rolled over."""
    path = Path(path)
    try:
        if path.stat().st_size < max_bytes:
            return False
    except OSError:
        return False
    handler = logging.handlers.RotatingFileHandler(path, maxBytes=max_bytes, backupCount=backups,
                                                   encoding="utf-8", delay=True)
    try:
        handler.doRollover()
    finally:
        handler.close()
    return True


def pump_to_rotating_file(output: BinaryIO, path: Path, *, max_bytes: int = LOG_FILE_MAX_BYTES,
                          backups: int = LOG_BACKUP_FILES) -> threading.Thread:
    """Copies a child program's output (a pipe) into ``path`` line by line,
    rotated by size, on a thread of its own that ends with the output."""
    handler = logging.handlers.RotatingFileHandler(Path(path), maxBytes=max_bytes, backupCount=backups,
                                                   encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(message)s"))

    def pump() -> None:
        try:
            for raw in iter(output.readline, b""):
                line = raw.decode("utf-8", errors="replace").rstrip("\r\n")
                handler.emit(logging.makeLogRecord({"msg": line, "levelno": logging.INFO}))
        except (OSError, ValueError):
            pass
        finally:
            handler.close()
            try:
                output.close()
            except OSError:
                pass

    thread = threading.Thread(target=pump, name=f"log-pump-{Path(path).name}", daemon=True)
    thread.start()
    return thread
