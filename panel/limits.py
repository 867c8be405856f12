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

# -- knowledge base ------------------------------------------------------------------
KB_IMPORT_MAX_BYTES = 10 * 1024 * 1024   # one import file
KB_MAX_PAIRS = 50_000                    # question-and-answer pairs of one shop
KB_MAX_QUESTION_CHARS = 2_000
KB_MAX_ANSWER_CHARS = 8_000
# price list and learning (jobs that use the model)
PRICE_LIST_MAX_CHARS = 20_000
PRICE_LIST_MAX_ITEMS = 500
LEARNING_MAX_CONVERSATIONS = 80

# -- cloud configuration ---------------------------------------------------------------
CLOUD_CONFIG_MAX_BYTES = 2 * 1024 * 1024
CLOUD_CONFIG_MAX_KB_PAIRS = 5_000
CLOUD_CONFIG_MAX_REPLY_RULES = 1_000

# -- reply rules and prompt templates ----------------------------------------------------
RULE_MAX_PATTERN_CHARS = 500
RULE_MAX_REPLY_CHARS = 2_000
TEMPLATE_MAX_BYTES = 64 * 1024

# -- conversation pages ------------------------------------------------------------------
# messages one history page holds, conversations one list holds
HISTORY_PAGE_MAX_MESSAGES = 1_000
CONVERSATION_LIST_MAX = 500
