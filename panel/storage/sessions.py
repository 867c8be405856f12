"""Login sessions.

The browser holds a random token; the database keeps only its keyed digest
(HMAC-SHA256 with ``PANEL_SESSION_SECRET``), so neither a copy of the
database nor a leaked log gives a usable session, and changing the secret
signs everybody out.
"""

from __future__ import annotations

import hashlib
import hmac
import secrets
import time
from dataclasses import dataclass

from storage.database import Database

# A session's last-seen time is written at most this often.
LAST_SEEN_RESOLUTION_SECONDS = 60.0


@dataclass(frozen=True)
class PanelSession:
    email: str
    is_admin: bool
    created_at: float
    expires_at: float


class SessionStore:
    def __init__(self, database: Database, secret: str) -> None:
        if not secret:
            raise ValueError("PANEL_SESSION_SECRET is not set")
        self._database = database
        self._key = secret.encode("utf-8")

    def _digest(self, token: str) -> str:
        return hmac.new(self._key, token.encode("utf-8"), hashlib.sha256).hexdigest()

    def create(self, email: str, *, is_admin: bool, client: str, max_age_seconds: int) -> str:
        token = secrets.token_urlsafe(32)
        now = time.time()
        with self._database.transaction() as connection:
            connection.execute("DELETE FROM panel_sessions WHERE expires_at <= ?", (now,))
            connection.execute(
                "INSERT INTO panel_sessions"
                " (token_digest, email, is_admin, client, created_at, last_seen_at, expires_at)"
                " VALUES (?, ?, ?, ?, ?, ?, ?)",
                (self._digest(token), email, int(is_admin), client, now, now, now + max_age_seconds),
            )
        return token

    def resolve(self, token: str) -> PanelSession | None:
        if not token:
            return None
        digest = self._digest(token)
        now = time.time()
        with self._database.connect() as connection:
            row = connection.execute(
                "SELECT email, is_admin, created_at, last_seen_at, expires_at"
                " FROM panel_sessions WHERE token_digest = ?",
                (digest,),
            ).fetchone()
            if row is None or row["expires_at"] <= now:
                return None
            if now - row["last_seen_at"] >= LAST_SEEN_RESOLUTION_SECONDS:
                connection.execute(
                    "UPDATE panel_sessions SET last_seen_at = ? WHERE token_digest = ?", (now, digest)
                )
        return PanelSession(
            email=row["email"],
            is_admin=bool(row["is_admin"]),
            created_at=row["created_at"],
            expires_at=row["expires_at"],
        )

    def revoke(self, token: str) -> None:
        if not token:
            return
        with self._database.connect() as connection:
            connection.execute("DELETE FROM panel_sessions WHERE token_digest = ?", (self._digest(token),))

    def revoke_all(self, email: str, *, keep_token: str = "") -> int:
        """Ends every session of ``email`` but the one of ``keep_token``;
        returns how many ended."""
        keep = self._digest(keep_token) if keep_token else ""
        with self._database.transaction() as connection:
            cursor = connection.execute(
                "DELETE FROM panel_sessions WHERE email = ? AND token_digest != ?", (email, keep)
            )
            return cursor.rowcount
