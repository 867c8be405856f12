"""The limits of the panel and the bot, in one place.

Each is far above what a real shop reaches in a day of trading, so that it
only ever stops a broken or hostile input, never a seller's work. Going over
one is refused with a message saying which limit and changes nothing.
"""

from __future__ import annotations

# -- log files: each rotates at this size and keeps this many older parts ------
LOG_FILE_MAX_BYTES = 5 * 1024 * 1024
LOG_BACKUP_FILES = 2
# the bot writes one log file per start: the newest this many are kept
BOT_LOG_FILES_KEPT = 10
