"""The cached copy of the cloud configuration: the last document fetched from
the configuration source, when it was fetched, and the copy the seller last
acknowledged (the notice compares against that one)."""

from __future__ import annotations

import json
import time
from dataclasses import dataclass
from typing import Any

from storage.database import Database


@dataclass(frozen=True)
class CloudConfigCache:
    document: dict[str, Any] | None
    source_url: str
    source_updated_at: str | None
    fetched_at: float | None
    acknowledged: dict[str, Any] | None
    acknowledged_at: float | None
    last_error: str
    last_attempt_at: float | None


EMPTY = CloudConfigCache(None, "", None, None, None, None, "", None)


def _document(text: str | None) -> dict[str, Any] | None:
    if not text:
        return None
    try:
        value = json.loads(text)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


class CloudConfigStore:
    def __init__(self, database: Database) -> None:
        self.database = database

    def load(self) -> CloudConfigCache:
        with self.database.connect() as connection:
            row = connection.execute("SELECT * FROM cloud_config WHERE id = 1").fetchone()
        if row is None:
            return EMPTY
        return CloudConfigCache(
            document=_document(row["document"]),
            source_url=row["source_url"],
            source_updated_at=row["source_updated_at"],
            fetched_at=row["fetched_at"],
            acknowledged=_document(row["acknowledged_document"]),
            acknowledged_at=row["acknowledged_at"],
            last_error=row["last_error"],
            last_attempt_at=row["last_attempt_at"],
        )

    def _ensure_row(self, connection) -> None:
        connection.execute("INSERT OR IGNORE INTO cloud_config (id) VALUES (1)")

    def store_fetched(self, document: dict[str, Any], source_url: str, source_updated_at: str | None,
                      now: float | None = None) -> None:
        now = time.time() if now is None else now
        with self.database.transaction() as connection:
            self._ensure_row(connection)
            connection.execute(
                "UPDATE cloud_config SET document = ?, source_url = ?, source_updated_at = ?, fetched_at = ?,"
                " last_error = '', last_attempt_at = ? WHERE id = 1",
                (json.dumps(document, ensure_ascii=False), source_url, source_updated_at, now, now),
            )

    def store_failure(self, message: str, now: float | None = None) -> None:
        now = time.time() if now is None else now
        with self.database.transaction() as connection:
            self._ensure_row(connection)
            connection.execute("UPDATE cloud_config SET last_error = ?, last_attempt_at = ? WHERE id = 1", (message, now))

    def acknowledge(self, document: dict[str, Any] | None, now: float | None = None) -> None:
        """Records ``document`` as the copy the seller has seen."""
        now = time.time() if now is None else now
        with self.database.transaction() as connection:
            self._ensure_row(connection)
            connection.execute(
                "UPDATE cloud_config SET acknowledged_document = ?, acknowledged_at = ? WHERE id = 1",
                (json.dumps(document, ensure_ascii=False) if document is not None else None, now),
            )


def replace_local_configuration(connection, *, kb=None, alerts: dict[str, Any] | None = None,
                                reply_rules: list[dict[str, Any]] | None = None, now: float) -> None:
    """Inside the caller's transaction: replaces the knowledge base pairs of
    one account scope (``kb`` = (scope, pairs)), the alert configuration and
    the keyword reply rules, each only when given."""
    from storage.kb import KnowledgeStore

    if kb is not None:
        scope, pairs = kb
        KnowledgeStore._write_pairs(connection, scope, pairs)
    if alerts is not None:
        connection.execute(
            "INSERT INTO alert_config (id, document, updated_at) VALUES (1, ?, ?)"
            " ON CONFLICT (id) DO UPDATE SET document = excluded.document,"
            " updated_at = MAX(excluded.updated_at, alert_config.updated_at + 0.000001)",
            (json.dumps(alerts, ensure_ascii=False), now),
        )
    if reply_rules is not None:
        connection.execute("DELETE FROM reply_rule_cooldowns")
        connection.execute("DELETE FROM reply_rules")
        for rule in reply_rules:
            names = list(rule)
            connection.execute(
                f"INSERT INTO reply_rules ({', '.join(names)}, created_at, updated_at)"
                f" VALUES ({', '.join('?' for _ in names)}, ?, ?)",
                [rule[name] for name in names] + [now, now],
            )
