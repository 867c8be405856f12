"""Tables of the business alerts: the configuration document
(``alert_config``, one row), the alerts that fired (``alert_log``) and when
each rule last fired per conversation (``alert_rule_state``)."""

from __future__ import annotations

from typing import Any

from storage.database import Database, ThreadReaders


class AlertTables:
    def __init__(self, database: Database, *, keep_read_connections: bool = False) -> None:
        """``keep_read_connections``: the bot's alert worker reads the
        configuration's version and the take-over over one kept connection."""
        self.database = database
        self._reader = ThreadReaders(database, keep=keep_read_connections).reader

    # -- configuration ---------------------------------------------------------

    def config_document(self) -> str | None:
        with self.database.connect() as connection:
            row = connection.execute("SELECT document FROM alert_config WHERE id = 1").fetchone()
        return row[0] if row else None

    def config_version(self) -> float:
        with self._reader() as connection:
            row = connection.execute("SELECT updated_at FROM alert_config WHERE id = 1").fetchone()
        return row[0] if row else 0.0

    def save_config_document(self, document: str, now: float) -> None:
        """Stores the document; its version (``updated_at``) always grows."""
        with self.database.transaction() as connection:
            connection.execute(
                "INSERT INTO alert_config (id, document, updated_at) VALUES (1, ?, ?)"
                " ON CONFLICT (id) DO UPDATE SET document = excluded.document,"
                " updated_at = MAX(excluded.updated_at, alert_config.updated_at + 0.000001)",
                (document, now),
            )

    # -- fired alerts ----------------------------------------------------------

    def recent(self, limit: int = 50) -> list[dict[str, Any]]:
        with self.database.connect() as connection:
            rows = connection.execute(
                "SELECT id, rule_name, title, level, role, conversation_id, buyer_id, item_id, content, matched, ts, read"
                " FROM alert_log ORDER BY id DESC LIMIT ?", (limit,)
            ).fetchall()
        return [dict(row) | {"read": bool(row["read"])} for row in rows]

    def mark_read(self) -> None:
        with self.database.transaction() as connection:
            connection.execute("UPDATE alert_log SET read = 1 WHERE read = 0")

    def unread_count(self) -> int:
        with self.database.connect() as connection:
            return int(connection.execute("SELECT COUNT(*) FROM alert_log WHERE read = 0").fetchone()[0])

    def manual_mode(self, conversation_id: str) -> bool:
        """Whether the seller has taken the conversation over."""
        with self._reader() as connection:
            row = connection.execute(
                "SELECT manual_mode FROM conversations WHERE conversation_id = ?", (conversation_id,)
            ).fetchone()
        return bool(row and row[0])

    def record_due(self, entries: list[dict[str, Any]], cooldowns: list[float], scope_key: str,
                   daily_limit: int) -> list[dict[str, Any]]:
        """Records, in one transaction, each entry whose rule is past its
        cooldown for ``scope_key`` and under ``daily_limit`` on the entry's
        day; returns the recorded entries with their ``id``."""
        recorded = []
        with self.database.transaction(synchronous_normal=True) as connection:
            for entry, cooldown in zip(entries, cooldowns):
                row = connection.execute(
                    "SELECT last_fired_at FROM alert_rule_state WHERE rule_name = ? AND scope_key = ?",
                    (entry["rule_name"], scope_key),
                ).fetchone()
                if row is not None and entry["ts"] - row[0] < cooldown:
                    continue
                count = connection.execute(
                    "SELECT COUNT(*) FROM alert_log WHERE rule_name = ? AND day = ?", (entry["rule_name"], entry["day"])
                ).fetchone()[0]
                if count >= daily_limit:
                    continue
                connection.execute(
                    "INSERT INTO alert_rule_state (rule_name, scope_key, last_fired_at) VALUES (?, ?, ?)"
                    " ON CONFLICT (rule_name, scope_key) DO UPDATE SET last_fired_at = excluded.last_fired_at",
                    (entry["rule_name"], scope_key, entry["ts"]),
                )
                cursor = connection.execute(
                    "INSERT INTO alert_log (rule_name, title, level, role, conversation_id, buyer_id, item_id, content,"
                    " matched, day, ts) VALUES (:rule_name, :title, :level, :role, :conversation_id, :buyer_id,"
                    " :item_id, :content, :matched, :day, :ts)", entry,
                )
                recorded.append({**entry, "id": cursor.lastrowid})
        return recorded

    def record(self, entry: dict[str, Any]) -> dict[str, Any]:
        """Records one entry as it is (no cooldown, no daily limit); returns it with its ``id``."""
        with self.database.transaction(synchronous_normal=True) as connection:
            cursor = connection.execute(
                "INSERT INTO alert_log (rule_name, title, level, role, conversation_id, buyer_id, item_id, content,"
                " matched, day, ts) VALUES (:rule_name, :title, :level, :role, :conversation_id, :buyer_id,"
                " :item_id, :content, :matched, :day, :ts)", entry,
            )
        return {**entry, "id": cursor.lastrowid}
