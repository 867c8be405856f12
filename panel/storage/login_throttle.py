"""Failed-login bookkeeping per client.

A client that fails ``max_failures`` times within ``window_seconds`` is
locked for ``lock_seconds``; a successful login clears its record.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass

from storage.database import Database


@dataclass(frozen=True)
class ThrottlePolicy:
    max_failures: int
    window_seconds: float
    lock_seconds: float


@dataclass(frozen=True)
class FailureOutcome:
    locked_seconds: int
    remaining_attempts: int


def _whole_seconds(value: float) -> int:
    return max(1, math.ceil(value))


class LoginThrottle:
    def __init__(self, database: Database, policy: ThrottlePolicy) -> None:
        self._database = database
        self._policy = policy

    def locked_seconds(self, client_key: str, now: float | None = None) -> int:
        """Seconds the client must still wait, 0 when it may try."""
        now = time.time() if now is None else now
        with self._database.connect() as connection:
            row = connection.execute(
                "SELECT locked_until FROM login_throttle WHERE client_key = ?", (client_key,)
            ).fetchone()
        if row is None or row["locked_until"] <= now:
            return 0
        return _whole_seconds(row["locked_until"] - now)

    def record_failure(self, client_key: str, now: float | None = None) -> FailureOutcome:
        now = time.time() if now is None else now
        policy = self._policy
        with self._database.transaction() as connection:
            row = connection.execute(
                "SELECT failures, window_started_at, locked_until FROM login_throttle WHERE client_key = ?",
                (client_key,),
            ).fetchone()
            if row is None or now - row["window_started_at"] > policy.window_seconds or row["locked_until"] > 0:
                failures, window_started = 0, now
            else:
                failures, window_started = row["failures"], row["window_started_at"]
            if row is not None and row["locked_until"] > now:
                return FailureOutcome(_whole_seconds(row["locked_until"] - now), 0)
            failures += 1
            locked_until = now + policy.lock_seconds if failures >= policy.max_failures else 0.0
            connection.execute(
                "INSERT INTO login_throttle (client_key, failures, window_started_at, locked_until)"
                " VALUES (?, ?, ?, ?) ON CONFLICT (client_key) DO UPDATE SET"
                " failures = excluded.failures, window_started_at = excluded.window_started_at,"
                " locked_until = excluded.locked_until",
                (client_key, failures, window_started, locked_until),
            )
        if locked_until:
            return FailureOutcome(_whole_seconds(policy.lock_seconds), 0)
        return FailureOutcome(0, policy.max_failures - failures)

    def record_success(self, client_key: str) -> None:
        with self._database.connect() as connection:
            connection.execute("DELETE FROM login_throttle WHERE client_key = ?", (client_key,))
