"""The seller's item data: what the marketplace lists (title, cover image,
price) and what the seller adds (floor price, condition, shipping, selling
points, item questions)."""

from __future__ import annotations

import json
from typing import Any

from storage.database import Database, ThreadReaders

MARKET_FIELDS = ("title", "first_pic_url", "original_price", "status")


def _row(row) -> dict[str, Any]:
    return {
        "item_id": row["item_id"],
        "title": row["title"],
        "first_pic_url": row["first_pic_url"],
        "original_price": row["original_price"],
        "floor_price": row["floor_price"],
        "condition": row["condition"],
        "shipping": row["shipping"],
        "selling_points": json.loads(row["selling_points"] or "[]"),
        "faqs": json.loads(row["faqs"] or "[]"),
        "status": row["status"],
    }


class ItemStore:
    def __init__(self, database: Database, *, keep_read_connections: bool = False) -> None:
        """``keep_read_connections``: the bot reads an item for every reply,
        over one kept connection per thread."""
        self.database = database
        self._reader = ThreadReaders(database, keep=keep_read_connections).reader

    def all(self) -> list[dict[str, Any]]:
        with self.database.connect() as connection:
            rows = connection.execute("SELECT * FROM seller_items ORDER BY title COLLATE NOCASE, item_id").fetchall()
        return [_row(row) for row in rows]

    def counts(self) -> tuple[int, int]:
        """How many items there are, and how many of them the seller has
        given data of their own (saved at least once)."""
        with self.database.connect() as connection:
            row = connection.execute(
                "SELECT COUNT(*) AS listed, COUNT(edited_at) AS edited FROM seller_items"
            ).fetchone()
        return int(row["listed"]), int(row["edited"])

    def get(self, item_id: str) -> dict[str, Any] | None:
        with self._reader() as connection:
            row = connection.execute("SELECT * FROM seller_items WHERE item_id = ?", (item_id,)).fetchone()
        return _row(row) if row else None

    def save_seller_fields(self, item_id: str, fields: dict[str, Any], now: float) -> bool:
        with self.database.transaction() as connection:
            cursor = connection.execute(
                "UPDATE seller_items SET floor_price = ?, condition = ?, shipping = ?, selling_points = ?, faqs = ?,"
                " edited_at = ? WHERE item_id = ?",
                (fields["floor_price"], fields["condition"], fields["shipping"],
                 json.dumps(fields["selling_points"], ensure_ascii=False),
                 json.dumps(fields["faqs"], ensure_ascii=False), now, item_id),
            )
            return cursor.rowcount > 0

    def merge_market_items(self, items: list[dict[str, Any]], now: float) -> int:
        """Adds or refreshes the marketplace's fields of each item in one
        transaction; the seller's own fields are never touched."""
        with self.database.transaction() as connection:
            for item in items:
                connection.execute(
                    "INSERT INTO seller_items (item_id, title, first_pic_url, original_price, status, synced_at)"
                    " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (item_id) DO UPDATE SET title = excluded.title,"
                    " first_pic_url = excluded.first_pic_url, original_price = excluded.original_price,"
                    " status = excluded.status, synced_at = excluded.synced_at",
                    (item["item_id"], item["title"], item["first_pic_url"], item["original_price"],
                     item.get("status", ""), now),
                )
        return len(items)
