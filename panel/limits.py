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

# -- the live event connection (/ws/events) -----------------------------------------
# open connections of one login (its pages, tabs, phones) and of the whole panel
LIVE_EVENTS_PER_LOGIN = 8
LIVE_EVENTS_PER_PANEL = 64
# events waiting for one slow page, by count and by bytes: past either the page
# is closed (1013) and reloads when it reconnects
LIVE_EVENTS_QUEUED_FRAMES = 2000
LIVE_EVENTS_QUEUED_BYTES = 4 * 1024 * 1024

# -- sessions the seller opens ---------------------------------------------------------
# QR authorisation sessions the panel remembers (each start ends the one before;
# finished ones are kept an hour for their page, the oldest go first)
QR_SESSIONS_KEPT = 50
# verification sessions followed at the same time (each start ends the one before)
VERIFICATION_FOLLOWERS = 4
