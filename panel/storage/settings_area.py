"""Tables of the settings area: the seller's preferences, the authorised
marketplace accounts (without their tokens, which live in a private file,
see ``services.accounts``), the workbench password, one-time sign-in links
and the phones bound for notifications."""

from __future__ import annotations

import time
from dataclasses import dataclass

from storage.database import Database, get_database


def _db(database: Database | None) -> Database:
    return database or get_database()


# -- preferences ---------------------------------------------------------------


def read_preferences(database: Database | None = None) -> dict[str, str]:
    with _db(database).connect() as connection:
        return {row["name"]: row["value"] for row in connection.execute("SELECT name, value FROM panel_preferences")}


def write_preferences(values: dict[str, str], database: Database | None = None) -> None:
    now = time.time()
    with _db(database).transaction() as connection:
        for name, value in values.items():
            connection.execute(
                "INSERT INTO panel_preferences (name, value, updated_at) VALUES (?, ?, ?)"
                " ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                (name, value, now),
            )


# -- marketplace accounts ------------------------------------------------------


@dataclass(frozen=True)
class AccountRow:
    account_hash: str
    user_id: str
    display_name: str
    status: str
    verified_at: float | None


def list_accounts(database: Database | None = None) -> list[AccountRow]:
    with _db(database).connect() as connection:
        rows = connection.execute(
            "SELECT account_hash, user_id, display_name, status, verified_at FROM marketplace_accounts"
            " ORDER BY created_at, account_hash"
        ).fetchall()
    return [AccountRow(**dict(row)) for row in rows]


def upsert_account(row: AccountRow, database: Database | None = None) -> None:
    now = time.time()
    with _db(database).transaction() as connection:
        connection.execute(
            "INSERT INTO marketplace_accounts"
            " (account_hash, user_id, display_name, status, verified_at, created_at, updated_at)"
            " VALUES (?, ?, ?, ?, ?, ?, ?)"
            " ON CONFLICT(account_hash) DO UPDATE SET user_id = excluded.user_id,"
            " display_name = excluded.display_name, status = excluded.status,"
            " verified_at = excluded.verified_at, updated_at = excluded.updated_at",
            (row.account_hash, row.user_id, row.display_name, row.status, row.verified_at, now, now),
        )


def set_account_status(account_hash: str, status: str, database: Database | None = None) -> None:
    with _db(database).transaction() as connection:
        connection.execute(
            "UPDATE marketplace_accounts SET status = ?, updated_at = ? WHERE account_hash = ?",
            (status, time.time(), account_hash),
        )


# -- workbench password --------------------------------------------------------


@dataclass(frozen=True)
class PasswordRow:
    email: str
    scheme: str
    salt: str
    digest: str


def read_password(email: str, database: Database | None = None) -> PasswordRow | None:
    with _db(database).connect() as connection:
        row = connection.execute(
            "SELECT email, scheme, salt, digest FROM workbench_password WHERE email = ?", (email.casefold(),)
        ).fetchone()
    return PasswordRow(**dict(row)) if row else None


def write_password(row: PasswordRow, database: Database | None = None) -> None:
    with _db(database).transaction() as connection:
        connection.execute(
            "INSERT INTO workbench_password (email, scheme, salt, digest, updated_at) VALUES (?, ?, ?, ?, ?)"
            " ON CONFLICT(email) DO UPDATE SET scheme = excluded.scheme, salt = excluded.salt,"
            " digest = excluded.digest, updated_at = excluded.updated_at",
            (row.email.casefold(), row.scheme, row.salt, row.digest, time.time()),
        )


# -- one-time sign-in links ----------------------------------------------------


def store_one_time_login(token_digest: str, next_path: str, lifetime_seconds: float, database: Database | None = None) -> None:
    now = time.time()
    with _db(database).transaction() as connection:
        connection.execute("DELETE FROM one_time_logins WHERE expires_at <= ?", (now,))
        connection.execute(
            "INSERT INTO one_time_logins (token_digest, next_path, created_at, expires_at) VALUES (?, ?, ?, ?)",
            (token_digest, next_path, now, now + lifetime_seconds),
        )


def consume_one_time_login(token_digest: str, database: Database | None = None) -> str | None:
    """The page to open for a valid link, which is used up by this call; None
    for an unknown, used or expired one."""
    now = time.time()
    with _db(database).transaction() as connection:
        row = connection.execute(
            "SELECT next_path, expires_at FROM one_time_logins WHERE token_digest = ?", (token_digest,)
        ).fetchone()
        connection.execute("DELETE FROM one_time_logins WHERE token_digest = ? OR expires_at <= ?", (token_digest, now))
    if row is None or row["expires_at"] <= now:
        return None
    return row["next_path"]


# -- phones bound for notifications --------------------------------------------


@dataclass(frozen=True)
class EndpointRow:
    endpoint_id: str
    uid: str
    target_masked: str
    verified_at: float | None


def list_endpoints(database: Database | None = None) -> list[EndpointRow]:
    with _db(database).connect() as connection:
        rows = connection.execute(
            "SELECT endpoint_id, uid, target_masked, verified_at FROM phone_notification_endpoints ORDER BY created_at"
        ).fetchall()
    return [EndpointRow(**dict(row)) for row in rows]


def add_endpoint(row: EndpointRow, database: Database | None = None) -> EndpointRow:
    """Adds a bound phone; a phone bound again keeps its first entry, which is returned."""
    with _db(database).transaction() as connection:
        existing = connection.execute(
            "SELECT endpoint_id, uid, target_masked, verified_at FROM phone_notification_endpoints WHERE uid = ?",
            (row.uid,),
        ).fetchone()
        if existing:
            return EndpointRow(**dict(existing))
        connection.execute(
            "INSERT INTO phone_notification_endpoints (endpoint_id, uid, target_masked, verified_at, created_at)"
            " VALUES (?, ?, ?, ?, ?)",
            (row.endpoint_id, row.uid, row.target_masked, row.verified_at, time.time()),
        )
    return row


def mark_endpoint_verified(endpoint_id: str, database: Database | None = None) -> None:
    with _db(database).transaction() as connection:
        connection.execute(
            "UPDATE phone_notification_endpoints SET verified_at = ? WHERE endpoint_id = ?", (time.time(), endpoint_id)
        )


def delete_endpoint(endpoint_id: str, database: Database | None = None) -> bool:
    with _db(database).transaction() as connection:
        cursor = connection.execute("DELETE FROM phone_notification_endpoints WHERE endpoint_id = ?", (endpoint_id,))
    return cursor.rowcount > 0
