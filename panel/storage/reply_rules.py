"""Tables of the keyword reply rules and their per-buyer cooldowns."""

from __future__ import annotations

import sqlite3
import threading
from typing import Any

from storage.database import Database

COLUMNS = ("id", "scope", "item_id", "match_type", "priority", "response_type", "reply_text",
           "cooldown_seconds", "pattern", "enabled", "hit_count")
_SELECT = "SELECT " + ", ".join(COLUMNS) + " FROM reply_rules"


def _row(row: sqlite3.Row) -> dict[str, Any]:
    rule = {name: row[name] for name in COLUMNS}
    rule["enabled"] = bool(rule["enabled"])
    return rule


class ReplyRuleStore:
    def __init__(self, database: Database) -> None:
        self.database = database
        self._local = threading.local()  # one kept reading connection per thread for the change check

    def all(self) -> list[dict[str, Any]]:
        with self.database.connect() as connection:
            rows = connection.execute(_SELECT + " ORDER BY priority DESC, id ASC").fetchall()
        return [_row(row) for row in rows]

    def enabled(self) -> list[dict[str, Any]]:
        with self.database.connect() as connection:
            rows = connection.execute(_SELECT + " WHERE enabled = 1 ORDER BY priority DESC, id ASC").fetchall()
        return [_row(row) for row in rows]

    def get(self, rule_id: int) -> dict[str, Any] | None:
        with self.database.connect() as connection:
            row = connection.execute(_SELECT + " WHERE id = ?", (rule_id,)).fetchone()
        return _row(row) if row else None

    def version(self) -> int:
        """Changes whenever a rule is added, edited, toggled or deleted (kept
        by triggers; hit counts do not change it)."""
        connection = getattr(self._local, "connection", None)
        if connection is None:
            connection = self._local.connection = self.database.open()
        return int(connection.execute("SELECT version FROM reply_rules_version WHERE id = 1").fetchone()[0])

    def insert(self, fields: dict[str, Any], now: float) -> int:
        names = [name for name in COLUMNS if name in fields and name not in ("id", "hit_count")]
        with self.database.transaction() as connection:
            cursor = connection.execute(
                f"INSERT INTO reply_rules ({', '.join(names)}, created_at, updated_at)"
                f" VALUES ({', '.join('?' for _ in names)}, ?, ?)",
                [fields[name] for name in names] + [now, now],
            )
            return int(cursor.lastrowid)

    def update(self, rule_id: int, fields: dict[str, Any], now: float) -> bool:
        names = [name for name in COLUMNS if name in fields and name not in ("id", "hit_count")]
        with self.database.transaction() as connection:
            cursor = connection.execute(
                f"UPDATE reply_rules SET {', '.join(f'{name} = ?' for name in names)}, updated_at = ? WHERE id = ?",
                [fields[name] for name in names] + [now, rule_id],
            )
            if "cooldown_seconds" in fields or "pattern" in fields:
                connection.execute("DELETE FROM reply_rule_cooldowns WHERE rule_id = ?", (rule_id,))
            return cursor.rowcount > 0

    def set_enabled(self, rule_id: int, enabled: bool, now: float) -> bool:
        with self.database.transaction() as connection:
            cursor = connection.execute(
                "UPDATE reply_rules SET enabled = ?, updated_at = ? WHERE id = ?", (1 if enabled else 0, now, rule_id)
            )
            return cursor.rowcount > 0

    def delete(self, rule_id: int) -> bool:
        with self.database.transaction() as connection:
            connection.execute("DELETE FROM reply_rule_cooldowns WHERE rule_id = ?", (rule_id,))
            cursor = connection.execute("DELETE FROM reply_rules WHERE id = ?", (rule_id,))
            return cursor.rowcount > 0

    def claim_hit(self, rule_id: int, buyer_key: str, cooldown_seconds: int, now: float) -> bool:
        """Records a hit of the rule for this buyer unless the buyer is still
        inside the rule's cooldown; True when the hit was recorded."""
        with self.database.transaction(synchronous_normal=True) as connection:
            if cooldown_seconds > 0:
                row = connection.execute(
                    "SELECT last_hit_at FROM reply_rule_cooldowns WHERE rule_id = ? AND buyer_key = ?",
                    (rule_id, buyer_key),
                ).fetchone()
                if row is not None and now - row[0] < cooldown_seconds:
                    return False
                connection.execute(
                    "INSERT INTO reply_rule_cooldowns (rule_id, buyer_key, last_hit_at) VALUES (?, ?, ?)"
                    " ON CONFLICT (rule_id, buyer_key) DO UPDATE SET last_hit_at = excluded.last_hit_at",
                    (rule_id, buyer_key, now),
                )
            cursor = connection.execute("UPDATE reply_rules SET hit_count = hit_count + 1 WHERE id = ?", (rule_id,))
            return cursor.rowcount > 0
