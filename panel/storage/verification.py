"""Table of the security-verification sessions: one row per time the seller
opened the marketplace's slider page from the workbench, with the status the
panel follows it to."""

from __future__ import annotations

import sqlite3
import time
from dataclasses import dataclass
from typing import Any

from storage.database import Database

KEEP_SECONDS = 7 * 24 * 3600


@dataclass(frozen=True)
class VerificationSession:
    session_id: str
    challenge_id: str
    account_id: str
    status: str
    success: bool
    message: str
    expires_at: float | None
    created_at: float
    updated_at: float

    def to_json(self) -> dict[str, Any]:
        return {
            "session_id": self.session_id,
            "challenge_id": self.challenge_id,
            "status": self.status,
            "success": self.success,
            "message": self.message,
            "expires_at": self.expires_at,
        }


def _session(row: sqlite3.Row) -> VerificationSession:
    return VerificationSession(
        session_id=row["session_id"],
        challenge_id=row["challenge_id"],
        account_id=row["account_id"],
        status=row["status"],
        success=bool(row["success"]),
        message=row["message"],
        expires_at=row["expires_at"],
        created_at=row["created_at"],
        updated_at=row["updated_at"],
    )


class VerificationStore:
    def __init__(self, database: Database) -> None:
        self.database = database

    def create(self, session_id: str, challenge_id: str, account_id: str, status: str, message: str,
               expires_at: float | None, now: float | None = None) -> VerificationSession:
        """A new session; every older one still open ends as "expired" (a
        newer verification took its place)."""
        now = time.time() if now is None else now
        with self.database.transaction() as connection:
            connection.execute(
                "UPDATE verification_sessions SET status = 'expired', success = 0, message = ?, updated_at = ?"
                " WHERE status NOT IN ('complete', 'failed', 'expired', 'not_found')",
                ("已有新的安全验证，这一次验证已结束。", now),
            )
            connection.execute("DELETE FROM verification_sessions WHERE created_at < ?", (now - KEEP_SECONDS,))
            connection.execute(
                "INSERT INTO verification_sessions (session_id, challenge_id, account_id, status, success, message,"
                " expires_at, created_at, updated_at) VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?)",
                (session_id, challenge_id, account_id, status, message, expires_at, now, now),
            )
        found = self.get(session_id)
        assert found is not None
        return found

    def get(self, session_id: str) -> VerificationSession | None:
        with self.database.connect() as connection:
            row = connection.execute("SELECT * FROM verification_sessions WHERE session_id = ?", (session_id,)).fetchone()
        return _session(row) if row else None

    def update(self, session_id: str, status: str, message: str, *, success: bool = False,
               now: float | None = None) -> bool:
        """Moves an open session on; a session that has ended stays as it ended."""
        now = time.time() if now is None else now
        with self.database.transaction() as connection:
            cursor = connection.execute(
                "UPDATE verification_sessions SET status = ?, success = ?, message = ?, updated_at = ?"
                " WHERE session_id = ? AND status NOT IN ('complete', 'failed', 'expired', 'not_found')",
                (status, 1 if success else 0, message, now, session_id),
            )
            return cursor.rowcount > 0

    def open_sessions(self) -> list[VerificationSession]:
        with self.database.connect() as connection:
            rows = connection.execute(
                "SELECT * FROM verification_sessions WHERE status NOT IN ('complete', 'failed', 'expired', 'not_found')"
                " ORDER BY created_at"
            ).fetchall()
        return [_session(row) for row in rows]
