"""Versioned schema of the panel database.

Each migration has a version number, a name and SQL statements; applied
versions are recorded in ``schema_migrations``. Migrations are append-only:
never edit one that has shipped, add a new version instead.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Migration:
    version: int
    name: str
    statements: tuple[str, ...]


MIGRATIONS: tuple[Migration, ...] = (
    Migration(
        version=1,
        name="login sessions and login throttling",
        statements=(
            """
            CREATE TABLE panel_sessions (
                token_digest TEXT PRIMARY KEY,
                email TEXT NOT NULL,
                is_admin INTEGER NOT NULL,
                client TEXT NOT NULL DEFAULT '',
                created_at REAL NOT NULL,
                last_seen_at REAL NOT NULL,
                expires_at REAL NOT NULL
            )
            """,
            "CREATE INDEX panel_sessions_expiry ON panel_sessions (expires_at)",
            """
            CREATE TABLE login_throttle (
                client_key TEXT PRIMARY KEY,
                failures INTEGER NOT NULL,
                window_started_at REAL NOT NULL,
                locked_until REAL NOT NULL DEFAULT 0
            )
            """,
        ),
    ),
    Migration(
        version=10,
        name="buyer conversations, messages, bot commands and the bot's event feed",
        statements=(
            """
            CREATE TABLE conversations (
                conversation_id TEXT PRIMARY KEY,
                account_id TEXT NOT NULL DEFAULT '',
                buyer_id TEXT NOT NULL DEFAULT '',
                buyer_name TEXT NOT NULL DEFAULT '',
                item_id TEXT NOT NULL DEFAULT '',
                item_name TEXT NOT NULL DEFAULT '',
                last_content TEXT NOT NULL DEFAULT '',
                last_role TEXT NOT NULL DEFAULT '',
                last_ts REAL NOT NULL DEFAULT 0,
                buyer_messages INTEGER NOT NULL DEFAULT 0,
                manual_mode INTEGER NOT NULL DEFAULT 0,
                manual_since REAL,
                manual_until REAL,
                auto_reply_blocked INTEGER NOT NULL DEFAULT 0,
                auto_reply_reason TEXT NOT NULL DEFAULT '',
                created_at REAL NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            "CREATE INDEX conversations_by_last_message ON conversations (last_ts DESC, conversation_id)",
            "CREATE INDEX conversations_taken_over ON conversations (manual_until) WHERE manual_mode = 1",
            """
            CREATE TABLE messages (
                id INTEGER PRIMARY KEY,
                conversation_id TEXT NOT NULL,
                role TEXT NOT NULL,
                sender TEXT NOT NULL,
                content TEXT NOT NULL,
                ts REAL NOT NULL,
                buyer_id TEXT NOT NULL DEFAULT '',
                item_id TEXT NOT NULL DEFAULT '',
                source TEXT NOT NULL DEFAULT '',
                external_id TEXT NOT NULL DEFAULT '',
                command_id INTEGER,
                reply_state TEXT NOT NULL DEFAULT '',
                reply_detail TEXT NOT NULL DEFAULT ''
            )
            """,
            "CREATE INDEX messages_history ON messages (conversation_id, id)",
            "CREATE INDEX messages_by_time ON messages (ts)",
            "CREATE UNIQUE INDEX messages_external ON messages (conversation_id, external_id) WHERE external_id <> ''",
            "CREATE INDEX messages_awaiting_reply ON messages (id) WHERE reply_state = 'pending'",
            """
            CREATE TABLE bot_commands (
                id INTEGER PRIMARY KEY,
                conversation_id TEXT NOT NULL,
                kind TEXT NOT NULL,
                payload TEXT NOT NULL DEFAULT '{}',
                status TEXT NOT NULL DEFAULT 'queued',
                result_detail TEXT NOT NULL DEFAULT '',
                attempts INTEGER NOT NULL DEFAULT 0,
                created_at REAL NOT NULL,
                started_at REAL,
                finished_at REAL
            )
            """,
            "CREATE INDEX bot_commands_open ON bot_commands (status, id) WHERE status IN ('queued', 'running')",
            """
            CREATE TABLE bot_events (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                ts REAL NOT NULL,
                payload TEXT NOT NULL
            )
            """,
            """
            CREATE TABLE bot_state (
                key TEXT PRIMARY KEY,
                value TEXT NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
        ),
    ),
    Migration(
        version=20,
        name="settings: preferences, marketplace accounts, workbench password, one-time sign-in links, phone notifications",
        statements=(
            """
            CREATE TABLE panel_preferences (
                name TEXT PRIMARY KEY,
                value TEXT NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            """
            CREATE TABLE marketplace_accounts (
                account_hash TEXT PRIMARY KEY,
                user_id TEXT NOT NULL,
                display_name TEXT NOT NULL,
                status TEXT NOT NULL,
                verified_at REAL,
                created_at REAL NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            """
            CREATE TABLE workbench_password (
                email TEXT PRIMARY KEY,
                scheme TEXT NOT NULL,
                salt TEXT NOT NULL,
                digest TEXT NOT NULL,
                updated_at REAL NOT NULL
            )
            """,
            """
            CREATE TABLE one_time_logins (
                token_digest TEXT PRIMARY KEY,
                next_path TEXT NOT NULL,
                created_at REAL NOT NULL,
                expires_at REAL NOT NULL
            )
            """,
            """
            CREATE TABLE phone_notification_endpoints (
                endpoint_id TEXT PRIMARY KEY,
                uid TEXT NOT NULL UNIQUE,
                target_masked TEXT NOT NULL,
                verified_at REAL,
                created_at REAL NOT NULL
            )
            """,
        ),
    ),
)
