"""Counts replies per buyer message from the marketplace's own records and the
panel's database, for the exactly-once test and the soak benchmark.

The rule: every buyer message the demo marketplace holds is stored once by the
bot and ends either with exactly one reply in the marketplace (sent under the
client id "r<stored message id>") or handed over to the seller in a way the
workbench shows; the marketplace holds no reply that answers nothing; the chat
history the panel shows has the marketplace's messages.
"""

from __future__ import annotations

import sqlite3
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import httpx

# why a buyer message was handed over instead of answered; each leaves the
# conversation in the seller's hands (taken over, or automatic reception ended)
VISIBLE_HAND_OVER = {"manual_mode", "paid_completed", "merchant_completed", "state_changed", "late", "internal_error"}


def database_rows(database: Path, sql: str, *parameters: Any) -> list[sqlite3.Row]:
    connection = sqlite3.connect(database, timeout=10)
    connection.row_factory = sqlite3.Row
    try:
        return connection.execute(sql, parameters).fetchall()
    finally:
        connection.close()


def market_messages(market: httpx.Client, buyer_ids: list[str]) -> dict[str, list[dict]]:
    """conversation id -> the messages the marketplace holds for these buyers."""
    found: dict[str, list[dict]] = {}
    for buyer_id in buyer_ids:
        answer = market.get(f"/api/driver/conversations/{buyer_id}")
        if answer.status_code == 404:
            continue
        answer.raise_for_status()
        for message in answer.json()["messages"]:
            found.setdefault(message["conversation_id"], []).append(message)
    return found


def open_work(database: Path) -> dict[str, int]:
    """What is still on its way: pending buyer messages, replies decided and
    not yet taken by the marketplace, commands queued or running."""
    one = lambda sql: database_rows(database, sql)[0][0]  # noqa: E731
    return {
        "pending": one("SELECT COUNT(*) FROM messages WHERE sender = 'buyer' AND reply_state = 'pending'"),
        "planned": one("SELECT COUNT(*) FROM outgoing_replies"),
        "commands": one("SELECT COUNT(*) FROM bot_commands WHERE status IN ('queued', 'running')"),
    }


@dataclass
class Ledger:
    buyer_messages: int = 0
    outcomes: Counter = field(default_factory=Counter)
    replies_in_market: int = 0
    problems: list[str] = field(default_factory=list)
    # buyer message id (marketplace) -> seconds from the buyer's message to its reply
    latencies: dict[str, float] = field(default_factory=dict)

    @property
    def replies_per_message(self) -> Counter:
        """How many buyer messages got 0, 1, 2, ... replies."""
        counts = Counter()
        counts[1] = self.outcomes["replied"]
        counts[0] = sum(count for outcome, count in self.outcomes.items() if outcome != "replied")
        return counts


def settle_state(database: Path, market: httpx.Client, buyer_ids: list[str]) -> bool:
    """Everything the marketplace holds is stored and has its outcome."""
    held = market_messages(market, buyer_ids)
    buyer = {m["message_id"] for ms in held.values() for m in ms if m["role"] == "buyer"}
    stored = {row["external_id"] for row in database_rows(database, "SELECT external_id FROM messages WHERE sender = 'buyer'")}
    return buyer <= stored and not any(open_work(database).values())


def count_replies(database: Path, market: httpx.Client, buyer_ids: list[str], *, panel_history=None) -> Ledger:
    """The count rule over everything the marketplace holds for these buyers.
    ``panel_history(conversation_id)`` (the panel's history answer's messages)
    adds the comparison of the chat history with the marketplace's."""
    ledger = Ledger()
    held = market_messages(market, buyer_ids)
    by_id = {m["message_id"]: m for ms in held.values() for m in ms}
    market_buyer = [m for ms in held.values() for m in ms if m["role"] == "buyer"]
    ledger.buyer_messages = len(market_buyer)
    sent = {entry["client_id"]: entry for entry in market.get("/api/driver/sent").json()["sent"]}
    conversations = set(held)
    stored = {
        row["external_id"]: row for row in database_rows(
            database, "SELECT id, external_id, reply_state, reply_detail, conversation_id FROM messages"
            " WHERE sender = 'buyer'")
    }
    answered = set()
    for message in market_buyer:
        row = stored.get(message["message_id"])
        if row is None:
            ledger.problems.append(f"lost: buyer message {message['content']!r} is not stored")
            continue
        reply = sent.get(f"r{row['id']}")
        if row["reply_state"] == "replied" and reply is not None:
            ledger.outcomes["replied"] += 1
            answered.add(f"r{row['id']}")
            replied = by_id.get(reply["message_id"])
            if replied is not None:
                ledger.latencies[message["message_id"]] = replied["sent_at"] - message["sent_at"]
        elif row["reply_state"] == "skipped" and reply is None and row["reply_detail"] in VISIBLE_HAND_OVER:
            ledger.outcomes[row["reply_detail"]] += 1
        elif row["reply_state"] == "skipped" and reply is None and row["reply_detail"] == "answered_with_later" and any(
            later["conversation_id"] == row["conversation_id"] and later["id"] > row["id"]
            and ((later["reply_state"] == "replied" and f"r{later['id']}" in sent)
                 or (later["reply_state"] == "skipped" and later["reply_detail"] in VISIBLE_HAND_OVER))
            for later in stored.values()
        ):
            # one message of a burst: the reply to the burst's last message
            # answers it, or the burst went to the seller with that message
            # (the seller took over meanwhile: the whole burst is in view)
            ledger.outcomes["answered_with_later"] += 1
        else:
            ledger.outcomes[f"{row['reply_state']}:{row['reply_detail']}"] += 1
            ledger.problems.append(
                f"buyer message {message['content']!r}: state {row['reply_state']} ({row['reply_detail']}),"
                f" reply in the marketplace: {'yes' if reply else 'no'}")
    twice = [message_id for message_id, count in Counter(m["message_id"] for m in market_buyer).items() if count > 1]
    if twice:
        ledger.problems.append(f"buyer messages listed twice: {twice[:3]}")
    replies = [client_id for client_id, entry in sent.items()
               if client_id.startswith("r") and entry["conversation_id"] in conversations]
    ledger.replies_in_market = len(replies)
    extra = sorted(set(replies) - answered)
    if extra:
        ledger.problems.append(f"{len(extra)} replies in the marketplace answer no counted buyer message: {extra[:5]}")
    if panel_history is not None:
        role = {"user": "buyer", "assistant": "seller"}
        for conversation_id, messages in held.items():
            shown = [m for m in panel_history(conversation_id) if m["role"] in role]
            if Counter((role[m["role"]], m["content"]) for m in shown) != Counter((m["role"], m["content"]) for m in messages):
                ledger.problems.append(f"chat history of {conversation_id} differs from the marketplace's")
    return ledger
