"""Failed-login bookkeeping.

Attempts are counted under keys: one per client (its address) and one per
account, each with its own policy. A key that reaches ``max_failures``
within ``window_seconds`` is locked for ``lock_seconds``.

An attempt is reserved before the password is checked, in the same
transaction that checks the locks, so a burst of simultaneous logins cannot
slip past the count: the attempt counts as a failure from the start and a
successful login clears the keys' records afterwards.
"""

from __future__ import annotations

import math
import time
from collections.abc import Sequence
from dataclasses import dataclass

from storage.database import Database


@dataclass(frozen=True)
class ThrottlePolicy:
    max_failures: int
    window_seconds: float
    lock_seconds: float


@dataclass(frozen=True)
class ThrottleKey:
    key: str
    policy: ThrottlePolicy


@dataclass(frozen=True)
class Reservation:
    """``locked_seconds`` > 0: the attempt was refused without a check.
    Otherwise the attempt may go ahead; when it fails, ``lock_seconds_on_failure``
    (> 0 when this was the last attempt allowed) or ``remaining_attempts``
    says what to answer."""

    locked_seconds: int
    remaining_attempts: int
    lock_seconds_on_failure: int


def _whole_seconds(value: float) -> int:
    return max(1, math.ceil(value))


class LoginThrottle:
    def __init__(self, database: Database, policy: ThrottlePolicy) -> None:
        self._database = database
        self._policy = policy

    def key(self, name: str, policy: ThrottlePolicy | None = None) -> ThrottleKey:
        return ThrottleKey(name, policy or self._policy)

    def _keys(self, keys: Sequence[ThrottleKey | str]) -> list[ThrottleKey]:
        return [self.key(k) if isinstance(k, str) else k for k in keys]

    def locked_seconds(self, client_key: str, now: float | None = None) -> int:
        """Seconds the key must still wait, 0 when it may try."""
        now = time.time() if now is None else now
        with self._database.connect() as connection:
            row = connection.execute(
                "SELECT locked_until FROM login_throttle WHERE client_key = ?", (client_key,)
            ).fetchone()
        if row is None or row["locked_until"] <= now:
            return 0
        return _whole_seconds(row["locked_until"] - now)

    def reserve(self, keys: Sequence[ThrottleKey | str], now: float | None = None) -> Reservation:
        """Checks every key's lock and counts the attempt under each, in one
        write transaction."""
        now = time.time() if now is None else now
        throttle_keys = self._keys(keys)
        with self._database.transaction() as connection:
            rows = {}
            for item in throttle_keys:
                row = connection.execute(
                    "SELECT failures, window_started_at, locked_until FROM login_throttle WHERE client_key = ?",
                    (item.key,),
                ).fetchone()
                if row is not None and row["locked_until"] > now:
                    return Reservation(_whole_seconds(row["locked_until"] - now), 0, 0)
                rows[item.key] = row
            remaining: list[int] = []
            lock_on_failure = 0
            for item in throttle_keys:
                row, policy = rows[item.key], item.policy
                if row is None or now - row["window_started_at"] > policy.window_seconds or row["locked_until"] > 0:
                    failures, window_started = 0, now
                else:
                    failures, window_started = row["failures"], row["window_started_at"]
                failures += 1
                locked_until = now + policy.lock_seconds if failures >= policy.max_failures else 0.0
                if locked_until:
                    lock_on_failure = max(lock_on_failure, _whole_seconds(policy.lock_seconds))
                remaining.append(max(0, policy.max_failures - failures))
                connection.execute(
                    "INSERT INTO login_throttle (client_key, failures, window_started_at, locked_until)"
                    " VALUES (?, ?, ?, ?) ON CONFLICT (client_key) DO UPDATE SET"
                    " failures = excluded.failures, window_started_at = excluded.window_started_at,"
                    " locked_until = excluded.locked_until",
                    (item.key, failures, window_started, locked_until),
                )
        return Reservation(0, min(remaining) if remaining else 0, lock_on_failure)

    def record_success(self, keys: Sequence[ThrottleKey | str] | str) -> None:
        """Clears the records of the keys of a successful login."""
        names = [keys] if isinstance(keys, str) else [k if isinstance(k, str) else k.key for k in keys]
        with self._database.transaction() as connection:
            for name in names:
                connection.execute("DELETE FROM login_throttle WHERE client_key = ?", (name,))
