"""The panel's own log file, ``logs/panel.log``.

The panel's loggers (``korvel.*``) and the HTTP server's error logger write
into it from INFO up; warnings and errors also keep going to standard error,
which the desktop shell collects in its supervisor log. The file is rotated at
a few megabytes.
"""

from __future__ import annotations

import logging
import logging.handlers
import sys
from pathlib import Path

from limits import LOG_BACKUP_FILES as BACKUP_COUNT
from limits import LOG_FILE_MAX_BYTES as MAX_BYTES

PANEL_LOG_NAME = "panel.log"
LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"
LOGGER_NAMES = ("korvel", "uvicorn.error")

_MARK = "_korvel_panel_log"


def attach_panel_log(logs_dir: Path) -> Path:
    """Routes the panel's logging into ``logs_dir/panel.log``; calling it
    again (another user-data root in tests) replaces the earlier file."""
    path = Path(logs_dir) / PANEL_LOG_NAME
    path.parent.mkdir(parents=True, exist_ok=True)
    file_handler = logging.handlers.RotatingFileHandler(
        path, maxBytes=MAX_BYTES, backupCount=BACKUP_COUNT, encoding="utf-8"
    )
    file_handler.setLevel(logging.INFO)
    file_handler.setFormatter(logging.Formatter(LOG_FORMAT))
    setattr(file_handler, _MARK, True)
    stream_handler = logging.StreamHandler(sys.stderr)
    stream_handler.setLevel(logging.WARNING)
    stream_handler.setFormatter(logging.Formatter(LOG_FORMAT))
    setattr(stream_handler, _MARK, True)
    for name in LOGGER_NAMES:
        logger = logging.getLogger(name)
        for old in [handler for handler in logger.handlers if getattr(handler, _MARK, False)]:
            logger.removeHandler(old)
            old.close()
        logger.addHandler(file_handler)
        if name == "korvel":
            logger.addHandler(stream_handler)
            if logger.level == logging.NOTSET or logger.level > logging.INFO:
                logger.setLevel(logging.INFO)
    return path
