"""Log files that rotate by size, for the processes whose standard output and
error go into their own log file (the bot).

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
from pathlib import Path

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
