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
