"""Buyer conversations, their messages, the bot's command queue and its event feed.

The bot writes conversations and messages and carries out commands; the panel
reads conversations and messages, queues commands and forwards the bot's
events to the pages. Both processes open the same database (WAL mode, so
readers never wait for the writer).

Event feed: every change the pages should see live is appended to
``bot_events`` in the same transaction as the change itself, so an event is
never announced for data that was not stored, and stored data always has its
event. The panel tails the table (``events_after``) and pushes the events
over its WebSocket; old events are pruned by the bot.

Commands: the panel inserts a row with status "queued"; the bot claims it
("running"), carries it out and finishes it ("success" or "failed" with a
detail). A bot that dies while a command runs leaves it "running"; the next
bot start puts such commands back into the queue (``recover_commands``): every
command is safe to repeat (a repeated send carries the same client id, which
the marketplace answers with the first message).
"""

from __future__ import annotations

import json
import sqlite3
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

from limits import HISTORY_PAGE_MAX_MESSAGES as MAX_HISTORY_LIMIT
from limits import CONVERSATION_LIST_MAX as MAX_LIST_LIMIT
from storage.database import Database

# roles of stored messages
ROLE_USER = "user"
ROLE_ASSISTANT = "assistant"
ROLE_SYSTEM = "system"

# who wrote a message
SENDER_BUYER = "buyer"
SENDER_AI = "ai"
SENDER_SELLER = "seller"
SENDER_SYSTEM = "system"

# the last writer of a conversation, as the list shows it
LAST_ROLE = {SENDER_BUYER: "user", SENDER_AI: "assistant", SENDER_SELLER: "human"}

# reply states of buyer messages
REPLY_PENDING = "pending"
REPLY_DONE = "replied"
REPLY_SKIPPED = "skipped"
REPLY_FAILED = "failed"

# commands
COMMAND_KINDS = ("takeover", "release", "restore_auto_reply", "stop_auto_reply", "send")
STATUS_QUEUED = "queued"
STATUS_RUNNING = "running"
STATUS_SUCCESS = "success"
STATUS_FAILED = "failed"

REASON_PAID = "paid_completed"
REASON_MERCHANT = "merchant_completed"

DEFAULT_HISTORY_LIMIT = 200

_CONVERSATION_COLUMNS = (
    "conversation_id, account_id, buyer_id, buyer_name, item_id, item_name, last_content, last_role, last_ts,"
    " buyer_messages, manual_mode, manual_since, manual_until, auto_reply_blocked, auto_reply_reason"
)
_MESSAGE_COLUMNS = "id, conversation_id, role, sender, content, ts, buyer_id, item_id, source, external_id, command_id"


@dataclass(frozen=True)
class ConversationState:
    conversation_id: str
    account_id: str
    buyer_id: str
    buyer_name: str
    item_id: str
    item_name: str
    manual_mode: bool
    manual_until: float | None
    auto_reply_blocked: bool
    auto_reply_reason: str
    buyer_messages: int

    @staticmethod
    def from_row(row: sqlite3.Row) -> "ConversationState":
        return ConversationState(
            conversation_id=row["conversation_id"],
            account_id=row["account_id"],
            buyer_id=row["buyer_id"],
            buyer_name=row["buyer_name"],
            item_id=row["item_id"],
            item_name=row["item_name"],
            manual_mode=bool(row["manual_mode"]),
            manual_until=row["manual_until"],
            auto_reply_blocked=bool(row["auto_reply_blocked"]),
            auto_reply_reason=row["auto_reply_reason"],
            buyer_messages=row["buyer_messages"],
        )


@dataclass(frozen=True)
class StoredMessage:
    id: int
    conversation_id: str
    role: str
    sender: str
    content: str
    ts: float
    buyer_id: str
    item_id: str
    source: str


@dataclass(frozen=True)
class Command:
    id: int
    conversation_id: str
    kind: str
    payload: dict[str, Any]
    status: str
    attempts: int
    created_at: float


def conversation_summary(row: sqlite3.Row | dict[str, Any]) -> dict[str, Any]:
    """A conversation as the list endpoints and events describe it."""
    get = row.__getitem__
    blocked = bool(get("auto_reply_blocked"))
    return {
        "conversation_id": get("conversation_id"),
        "chat_id": get("conversation_id"),
        "account_id": get("account_id"),
        "buyer_display_name": get("buyer_name"),
        "user_name": get("buyer_name"),
        "user_id": get("buyer_id"),
        "item_display_name": get("item_name"),
        "item_id": get("item_id"),
        "last_message_preview": get("last_content"),
        "last_content": get("last_content"),
        "last_message_from": get("last_role"),
        "last_role": get("last_role"),
        "last_message_at": get("last_ts") or None,
        "last_ts": get("last_ts") or None,
        "manual_mode": bool(get("manual_mode")),
        "manual_until": get("manual_until"),
        "auto_reply_blocked": blocked,
        "auto_reply_reason": get("auto_reply_reason") if blocked else "",
        "can_send": get("buyer_messages") > 0,
    }


def message_document(row: sqlite3.Row) -> dict[str, Any]:
    return {
        "id": row["id"],
        "role": row["role"],
        "sender": row["sender"],
        "content": row["content"],
        "timestamp": row["ts"],
        "ts": row["ts"],
        "user_id": row["buyer_id"],
        "item_id": row["item_id"],
        "source": row["source"],
    }


def _names(state: ConversationState | sqlite3.Row) -> dict[str, Any]:
    if isinstance(state, ConversationState):
        buyer_id, buyer_name, item_id, item_name = state.buyer_id, state.buyer_name, state.item_id, state.item_name
    else:
        buyer_id, buyer_name, item_id, item_name = state["buyer_id"], state["buyer_name"], state["item_id"], state["item_name"]
    return {
        "user_id": buyer_id,
        "buyer_display_name": buyer_name,
        "user_name": buyer_name,
        "item_id": item_id,
        "item_display_name": item_name,
    }


class ConversationStore:
    """Queries over the conversation tables.

    ``persistent`` keeps one connection for the life of the store (the bot,
    which writes often from one thread at a time); otherwise every call opens
    its own (the panel's worker threads)."""

    def __init__(self, database: Database, *, persistent: bool = False) -> None:
        self.database = database
        self._persistent = persistent
        self._connection: sqlite3.Connection | None = None
        self._lock = threading.RLock()

    # -- connections -----------------------------------------------------------

    def _open(self, *, across_threads: bool = False) -> sqlite3.Connection:
        connection = self.database.open(across_threads=across_threads)
        # A process that is killed loses nothing committed in WAL mode with
        # NORMAL sync; only a power failure could take the last commits.
        connection.execute("PRAGMA synchronous = NORMAL")
        return connection

    @contextmanager
    def _connection_for(self) -> Iterator[sqlite3.Connection]:
        if not self._persistent:
            connection = self._open()
            try:
                yield connection
            finally:
                connection.close()
            return
        with self._lock:
            if self._connection is None:
                self._connection = self._open(across_threads=True)
            yield self._connection

    @contextmanager
    def _read(self) -> Iterator[sqlite3.Connection]:
        with self._connection_for() as connection:
            yield connection

    @contextmanager
    def _write(self) -> Iterator[sqlite3.Connection]:
        with self._connection_for() as connection:
            connection.execute("BEGIN IMMEDIATE")
            try:
                yield connection
            except BaseException:
                connection.execute("ROLLBACK")
                raise
            connection.execute("COMMIT")

    def close(self) -> None:
        with self._lock:
            if self._connection is not None:
                self._connection.close()
                self._connection = None

    # -- events ----------------------------------------------------------------

    @staticmethod
    def _emit(connection: sqlite3.Connection, payload: dict[str, Any], now: float) -> None:
        connection.execute(
            "INSERT INTO bot_events (ts, payload) VALUES (?, ?)",
            (now, json.dumps(payload, ensure_ascii=False, separators=(",", ":"))),
        )

    def emit(self, payload: dict[str, Any], now: float | None = None) -> None:
        """Appends one event for the pages (service notices and the like)."""
        with self._write() as connection:
            self._emit(connection, payload, time.time() if now is None else now)

    def last_event_id(self) -> int:
        with self._read() as connection:
            row = connection.execute("SELECT COALESCE(MAX(id), 0) FROM bot_events").fetchone()
        return int(row[0])

    def events_after(self, cursor: int, limit: int = 500) -> list[tuple[int, dict[str, Any]]]:
        with self._read() as connection:
            rows = connection.execute(
                "SELECT id, payload FROM bot_events WHERE id > ? ORDER BY id LIMIT ?", (cursor, limit)
            ).fetchall()
        events = []
        for row in rows:
            try:
                events.append((row["id"], json.loads(row["payload"])))
            except ValueError:
                events.append((row["id"], {}))
        return events

    def prune_events(self, older_than: float, keep_at_least: int = 1000) -> int:
        """Deletes events older than ``older_than`` beyond the newest ``keep_at_least``."""
        with self._write() as connection:
            top = connection.execute("SELECT COALESCE(MAX(id), 0) FROM bot_events").fetchone()[0]
            cursor = connection.execute(
                "DELETE FROM bot_events WHERE ts < ? AND id <= ?", (older_than, top - keep_at_least)
            )
            return cursor.rowcount

    # -- conversations (bot side) ------------------------------------------------

    @staticmethod
    def _state(connection: sqlite3.Connection, conversation_id: str) -> ConversationState | None:
        row = connection.execute(
            f"SELECT {_CONVERSATION_COLUMNS} FROM conversations WHERE conversation_id = ?", (conversation_id,)
        ).fetchone()
        return ConversationState.from_row(row) if row else None

    def state(self, conversation_id: str) -> ConversationState | None:
        with self._read() as connection:
            return self._state(connection, conversation_id)

    @staticmethod
    def _ensure(
        connection: sqlite3.Connection,
        conversation_id: str,
        now: float,
        *,
        account_id: str = "",
        buyer_id: str = "",
        buyer_name: str = "",
        item_id: str = "",
        item_name: str = "",
        buyer_messages: int = 0,
    ) -> None:
        """Creates the conversation or fills in what it learnt (never blanks a
        known field); ``buyer_messages`` is added to its count of buyer messages."""
        connection.execute(
            "INSERT INTO conversations (conversation_id, account_id, buyer_id, buyer_name, item_id, item_name,"
            " buyer_messages, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"
            " ON CONFLICT (conversation_id) DO UPDATE SET"
            " buyer_messages = buyer_messages + excluded.buyer_messages,"
            " account_id = CASE WHEN excluded.account_id <> '' THEN excluded.account_id ELSE account_id END,"
            " buyer_id = CASE WHEN excluded.buyer_id <> '' THEN excluded.buyer_id ELSE buyer_id END,"
            " buyer_name = CASE WHEN excluded.buyer_name <> '' THEN excluded.buyer_name ELSE buyer_name END,"
            " item_id = CASE WHEN excluded.item_id <> '' THEN excluded.item_id ELSE item_id END,"
            " item_name = CASE WHEN excluded.item_name <> '' THEN excluded.item_name ELSE item_name END,"
            " updated_at = excluded.updated_at",
            (conversation_id, account_id, buyer_id, buyer_name, item_id, item_name, buyer_messages, now, now),
        )

    def add_buyer_message(
        self,
        *,
        conversation_id: str,
        content: str,
        ts: float,
        account_id: str = "",
        buyer_id: str = "",
        buyer_name: str = "",
        item_id: str = "",
        item_name: str = "",
        external_id: str = "",
        now: float | None = None,
    ) -> tuple[StoredMessage, ConversationState] | None:
        """Stores a buyer's message awaiting its reply, with its event; None
        when a message with this ``external_id`` is already stored."""
        now = time.time() if now is None else now
        with self._write() as connection:
            if external_id and connection.execute(
                "SELECT 1 FROM messages WHERE conversation_id = ? AND external_id = ?", (conversation_id, external_id)
            ).fetchone():
                return None
            self._ensure(
                connection, conversation_id, now, account_id=account_id, buyer_id=buyer_id,
                buyer_name=buyer_name, item_id=item_id, item_name=item_name, buyer_messages=1,
            )
            state = self._state(connection, conversation_id)
            assert state is not None
            message = self._insert_message(
                connection, state, role=ROLE_USER, sender=SENDER_BUYER, content=content, ts=ts,
                source="", external_id=external_id, reply_state=REPLY_PENDING,
            )
            self._emit(connection, self._message_event("user_msg", state, message), now)
        return message, state

    def add_shop_message(
        self,
        *,
        conversation_id: str,
        content: str,
        sender: str,
        source: str,
        ts: float,
        external_id: str = "",
        command_id: int | None = None,
        answers: int | None = None,
        now: float | None = None,
        client_id: str = "",
    ) -> StoredMessage | None:
        """Stores a message of the shop (``sender`` "ai" or "seller") with its
        event; marks the buyer message ``answers`` as replied and forgets the
        planned reply ``client_id``. None when a message with this
        ``external_id`` is already stored."""
        now = time.time() if now is None else now
        with self._write() as connection:
            if client_id:
                connection.execute("DELETE FROM outgoing_replies WHERE client_id = ?", (client_id,))
            if external_id and connection.execute(
                "SELECT 1 FROM messages WHERE conversation_id = ? AND external_id = ?", (conversation_id, external_id)
            ).fetchone():
                if answers is not None:
                    self._set_reply_state(connection, answers, REPLY_DONE, "")
                return None
            state = self._state(connection, conversation_id)
            if state is None:
                self._ensure(connection, conversation_id, now)
                state = self._state(connection, conversation_id)
            assert state is not None
            message = self._insert_message(
                connection, state, role=ROLE_ASSISTANT, sender=sender, content=content, ts=ts,
                source=source, external_id=external_id, command_id=command_id,
            )
            if answers is not None:
                self._set_reply_state(connection, answers, REPLY_DONE, "")
            kind = "human_msg" if sender == SENDER_SELLER else "ai_msg"
            self._emit(connection, self._message_event(kind, state, message), now)
        return message

    def add_system_message(self, conversation_id: str, content: str, ts: float, now: float | None = None) -> StoredMessage:
        """A note in the history (payment, ...); it does not change the list's last message."""
        now = time.time() if now is None else now
        with self._write() as connection:
            self._ensure(connection, conversation_id, now)
            state = self._state(connection, conversation_id)
            assert state is not None
            return self._insert_message(
                connection, state, role=ROLE_SYSTEM, sender=SENDER_SYSTEM, content=content, ts=ts,
                source="", external_id="", update_last=False,
            )

    @staticmethod
    def _insert_message(
        connection: sqlite3.Connection,
        state: ConversationState,
        *,
        role: str,
        sender: str,
        content: str,
        ts: float,
        source: str,
        external_id: str,
        command_id: int | None = None,
        reply_state: str = "",
        update_last: bool = True,
    ) -> StoredMessage:
        cursor = connection.execute(
            "INSERT INTO messages (conversation_id, role, sender, content, ts, buyer_id, item_id, source,"
            " external_id, command_id, reply_state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (state.conversation_id, role, sender, content, ts, state.buyer_id, state.item_id, source,
             external_id, command_id, reply_state),
        )
        if update_last:
            # an older message delivered late does not replace a newer last message
            connection.execute(
                "UPDATE conversations SET last_content = ?, last_role = ?, last_ts = ?"
                " WHERE conversation_id = ? AND last_ts <= ?",
                (content, LAST_ROLE.get(sender, ""), ts, state.conversation_id, ts),
            )
        return StoredMessage(
            id=int(cursor.lastrowid), conversation_id=state.conversation_id, role=role, sender=sender,
            content=content, ts=ts, buyer_id=state.buyer_id, item_id=state.item_id, source=source,
        )

    @staticmethod
    def _message_event(kind: str, state: ConversationState, message: StoredMessage) -> dict[str, Any]:
        return {
            "type": kind,
            "conversation_id": state.conversation_id,
            "chat_id": state.conversation_id,
            "message_id": message.id,
            "message_from": message.sender,
            "role": message.role,
            "content": message.content,
            "ts": message.ts,
            "source": message.source,
            **_names(state),
        }

    @staticmethod
    def _set_reply_state(connection: sqlite3.Connection, message_id: int, reply_state: str, detail: str) -> None:
        connection.execute(
            "UPDATE messages SET reply_state = ?, reply_detail = ? WHERE id = ?", (reply_state, detail, message_id)
        )

    def set_reply_state(self, message_id: int, reply_state: str, detail: str = "") -> None:
        with self._write() as connection:
            self._set_reply_state(connection, message_id, reply_state, detail)

    # -- replies decided and not yet taken by the marketplace ------------------------

    def plan_reply(
        self, *, client_id: str, message_id: int, conversation_id: str, content: str, source: str,
        now: float | None = None,
    ) -> tuple[str, str]:
        """Records the reply about to be sent under ``client_id`` before it is
        sent; a reply planned earlier under the same id wins (a send repeated
        after a crash carries the same text). Returns (content, source) to send."""
        now = time.time() if now is None else now
        with self._write() as connection:
            connection.execute(
                "INSERT OR IGNORE INTO outgoing_replies (client_id, message_id, conversation_id, content, source,"
                " created_at) VALUES (?, ?, ?, ?, ?, ?)",
                (client_id, message_id, conversation_id, content, source, now),
            )
            row = connection.execute(
                "SELECT content, source FROM outgoing_replies WHERE client_id = ?", (client_id,)
            ).fetchone()
        return row["content"], row["source"]

    def planned_reply(self, client_id: str) -> tuple[str, str] | None:
        with self._read() as connection:
            row = connection.execute(
                "SELECT content, source FROM outgoing_replies WHERE client_id = ?", (client_id,)
            ).fetchone()
        return (row["content"], row["source"]) if row else None

    def drop_planned_reply(self, client_id: str) -> None:
        with self._write() as connection:
            connection.execute("DELETE FROM outgoing_replies WHERE client_id = ?", (client_id,))

    def planned_replies(self) -> int:
        with self._read() as connection:
            return int(connection.execute("SELECT COUNT(*) FROM outgoing_replies").fetchone()[0])

    def pending_buyer_messages(self, since: float) -> list[StoredMessage]:
        """Buyer messages still waiting for their reply (a bot that died
        before answering), received at or after ``since``, oldest first."""
        with self._read() as connection:
            rows = connection.execute(
                f"SELECT {_MESSAGE_COLUMNS} FROM messages WHERE reply_state = 'pending' AND ts >= ? ORDER BY id",
                (since,),
            ).fetchall()
        return [self._message(row) for row in rows]

    def expire_pending(self, before: float) -> list[StoredMessage]:
        """Unanswered buyer messages older than ``before`` without a reply
        already decided: they are not answered any more but handed over (the
        caller puts their conversations into the seller's hands); returned."""
        with self._write() as connection:
            rows = connection.execute(
                f"SELECT {_MESSAGE_COLUMNS} FROM messages WHERE reply_state = 'pending' AND ts < ?"
                " AND NOT EXISTS (SELECT 1 FROM outgoing_replies o WHERE o.message_id = messages.id) ORDER BY id",
                (before,),
            ).fetchall()
            for row in rows:
                self._set_reply_state(connection, row["id"], REPLY_SKIPPED, "late")
        return [self._message(row) for row in rows]

    def late_replies(self, before: float) -> list[StoredMessage]:
        """Pending buyer messages older than ``before`` whose reply was decided
        (planned) before a crash: they are sent, whatever their age."""
        with self._read() as connection:
            rows = connection.execute(
                f"SELECT {_MESSAGE_COLUMNS} FROM messages WHERE reply_state = 'pending' AND ts < ?"
                " AND EXISTS (SELECT 1 FROM outgoing_replies o WHERE o.message_id = messages.id) ORDER BY id",
                (before,),
            ).fetchall()
        return [self._message(row) for row in rows]

    @staticmethod
    def _message(row: sqlite3.Row) -> StoredMessage:
        return StoredMessage(
            id=row["id"], conversation_id=row["conversation_id"], role=row["role"], sender=row["sender"],
            content=row["content"], ts=row["ts"], buyer_id=row["buyer_id"], item_id=row["item_id"], source=row["source"],
        )

    def latest_buyer_message(self, conversation_id: str) -> StoredMessage | None:
        with self._read() as connection:
            row = connection.execute(
                f"SELECT {_MESSAGE_COLUMNS} FROM messages WHERE conversation_id = ? AND sender = ?"
                " ORDER BY id DESC LIMIT 1",
                (conversation_id, SENDER_BUYER),
            ).fetchone()
        return None if row is None else self._message(row)

    def recent_turns(self, conversation_id: str, before_id: int, limit: int) -> list[StoredMessage]:
        """The ``limit`` messages before message ``before_id``, oldest first."""
        with self._read() as connection:
            rows = connection.execute(
                f"SELECT {_MESSAGE_COLUMNS} FROM messages WHERE conversation_id = ? AND id < ?"
                " ORDER BY id DESC LIMIT ?",
                (conversation_id, before_id, limit),
            ).fetchall()
        return [self._message(row) for row in reversed(rows)]

    def set_manual_mode(
        self, conversation_id: str, manual: bool, *, until: float | None = None, now: float | None = None
    ) -> ConversationState:
        """Takes a conversation over (until ``until``, None: no end) or hands it
        back; emits ``manual_mode`` when the mode changed. A repeated take-over
        moves the end."""
        now = time.time() if now is None else now
        with self._write() as connection:
            self._ensure(connection, conversation_id, now)
            before = self._state(connection, conversation_id)
            assert before is not None
            if manual:
                connection.execute(
                    "UPDATE conversations SET manual_mode = 1, manual_until = ?,"
                    " manual_since = CASE WHEN manual_mode = 1 THEN manual_since ELSE ? END"
                    " WHERE conversation_id = ?",
                    (until, now, conversation_id),
                )
            else:
                connection.execute(
                    "UPDATE conversations SET manual_mode = 0, manual_until = NULL WHERE conversation_id = ?",
                    (conversation_id,),
                )
            after = self._state(connection, conversation_id)
            assert after is not None
            if before.manual_mode != after.manual_mode:
                self._emit(connection, self._manual_event(after), now)
        return after

    @staticmethod
    def _manual_event(state: ConversationState) -> dict[str, Any]:
        return {
            "type": "manual_mode",
            "conversation_id": state.conversation_id,
            "chat_id": state.conversation_id,
            "mode": "manual" if state.manual_mode else "auto",
            "manual_until": state.manual_until,
            **_names(state),
        }

    def extend_manual_mode(self, conversation_id: str, until: float | None) -> None:
        """Moves the end of a running take-over (the seller is still writing)."""
        with self._write() as connection:
            connection.execute(
                "UPDATE conversations SET manual_until = ? WHERE conversation_id = ? AND manual_mode = 1",
                (until, conversation_id),
            )

    def expired_takeovers(self, now: float) -> list[str]:
        with self._read() as connection:
            rows = connection.execute(
                "SELECT conversation_id FROM conversations"
                " WHERE manual_mode = 1 AND manual_until IS NOT NULL AND manual_until <= ?",
                (now,),
            ).fetchall()
        return [row[0] for row in rows]

    def set_policy(
        self, conversation_id: str, blocked: bool, reason: str = "", *, now: float | None = None
    ) -> ConversationState:
        """Ends (``blocked``) or restores automatic reception; emits
        ``conversation_policy`` when it changed."""
        now = time.time() if now is None else now
        with self._write() as connection:
            self._ensure(connection, conversation_id, now)
            before = self._state(connection, conversation_id)
            assert before is not None
            connection.execute(
                "UPDATE conversations SET auto_reply_blocked = ?, auto_reply_reason = ? WHERE conversation_id = ?",
                (int(blocked), reason if blocked else "", conversation_id),
            )
            after = self._state(connection, conversation_id)
            assert after is not None
            if (before.auto_reply_blocked, before.auto_reply_reason) != (after.auto_reply_blocked, after.auto_reply_reason):
                self._emit(
                    connection,
                    {
                        "type": "conversation_policy",
                        "conversation_id": conversation_id,
                        "chat_id": conversation_id,
                        "blocked": after.auto_reply_blocked,
                        "reason": after.auto_reply_reason,
                        **_names(after),
                    },
                    now,
                )
        return after

    # -- commands ------------------------------------------------------------------

    def enqueue_command(
        self, conversation_id: str, kind: str, payload: dict[str, Any] | None = None, now: float | None = None
    ) -> int:
        if kind not in COMMAND_KINDS:
            raise ValueError(f"unknown command kind {kind!r}")
        now = time.time() if now is None else now
        with self._write() as connection:
            cursor = connection.execute(
                "INSERT INTO bot_commands (conversation_id, kind, payload, status, created_at) VALUES (?, ?, ?, ?, ?)",
                (conversation_id, kind, json.dumps(payload or {}, ensure_ascii=False), STATUS_QUEUED, now),
            )
            return int(cursor.lastrowid)

    def command(self, command_id: int) -> dict[str, Any] | None:
        with self._read() as connection:
            row = connection.execute(
                "SELECT id, conversation_id, kind, status, result_detail, attempts, created_at, started_at, finished_at"
                " FROM bot_commands WHERE id = ?",
                (command_id,),
            ).fetchone()
        if row is None:
            return None
        return {
            "id": row["id"],
            "command_id": row["id"],
            "conversation_id": row["conversation_id"],
            "kind": row["kind"],
            "status": row["status"],
            "result_detail": row["result_detail"],
            "attempts": row["attempts"],
            "created_at": row["created_at"],
            "started_at": row["started_at"],
            "finished_at": row["finished_at"],
        }

    def claim_commands(self, limit: int = 20, now: float | None = None) -> list[Command]:
        """Marks the oldest queued commands "running" and returns them."""
        now = time.time() if now is None else now
        with self._write() as connection:
            rows = connection.execute(
                "SELECT id, conversation_id, kind, payload, status, attempts, created_at FROM bot_commands"
                " WHERE status = 'queued' ORDER BY id LIMIT ?",
                (limit,),
            ).fetchall()
            if not rows:
                return []
            connection.executemany(
                "UPDATE bot_commands SET status = 'running', started_at = ?, attempts = attempts + 1 WHERE id = ?",
                [(now, row["id"]) for row in rows],
            )
        commands = []
        for row in rows:
            try:
                payload = json.loads(row["payload"])
            except ValueError:
                payload = {}
            commands.append(
                Command(row["id"], row["conversation_id"], row["kind"], payload if isinstance(payload, dict) else {},
                        STATUS_RUNNING, row["attempts"] + 1, row["created_at"])
            )
        return commands

    def has_queued_commands(self) -> bool:
        with self._read() as connection:
            return connection.execute("SELECT 1 FROM bot_commands WHERE status = 'queued' LIMIT 1").fetchone() is not None

    def finish_command(self, command_id: int, status: str, detail: str = "", now: float | None = None) -> None:
        now = time.time() if now is None else now
        with self._write() as connection:
            connection.execute(
                "UPDATE bot_commands SET status = ?, result_detail = ?, finished_at = ? WHERE id = ?",
                (status, detail, now, command_id),
            )

    def recover_commands(self, *, max_attempts: int, now: float | None = None) -> tuple[int, int]:
        """After a bot start: commands left "running" by a bot that died go
        back to the queue, or fail once they have been tried ``max_attempts``
        times. Returns (requeued, failed)."""
        now = time.time() if now is None else now
        with self._write() as connection:
            failed = connection.execute(
                "UPDATE bot_commands SET status = 'failed', finished_at = ?,"
                " result_detail = '客服进程多次中断，命令未完成'"
                " WHERE status = 'running' AND attempts >= ?",
                (now, max_attempts),
            ).rowcount
            requeued = connection.execute(
                "UPDATE bot_commands SET status = 'queued' WHERE status = 'running'"
            ).rowcount
        return requeued, failed

    def expire_queued_commands(self, older_than: float, now: float | None = None) -> int:
        """Fails queued commands created before ``older_than`` (a send must not
        reach a buyer long after the seller wrote it)."""
        now = time.time() if now is None else now
        with self._write() as connection:
            return connection.execute(
                "UPDATE bot_commands SET status = 'failed', finished_at = ?, result_detail = '命令已过期，未执行'"
                " WHERE status = 'queued' AND created_at < ?",
                (now, older_than),
            ).rowcount

    # -- reads for the panel ---------------------------------------------------------

    def list_conversations(self, limit: int = 50) -> list[dict[str, Any]]:
        limit = max(1, min(int(limit), MAX_LIST_LIMIT))
        with self._read() as connection:
            rows = connection.execute(
                f"SELECT {_CONVERSATION_COLUMNS} FROM conversations ORDER BY last_ts DESC, conversation_id LIMIT ?",
                (limit,),
            ).fetchall()
        return [conversation_summary(row) for row in rows]

    def conversation(self, conversation_id: str) -> dict[str, Any] | None:
        with self._read() as connection:
            row = connection.execute(
                f"SELECT {_CONVERSATION_COLUMNS} FROM conversations WHERE conversation_id = ?", (conversation_id,)
            ).fetchone()
        return conversation_summary(row) if row else None

    def history(self, conversation_id: str, limit: int = DEFAULT_HISTORY_LIMIT) -> list[dict[str, Any]]:
        """The newest ``limit`` messages, oldest first."""
        limit = max(1, min(int(limit), MAX_HISTORY_LIMIT))
        with self._read() as connection:
            rows = connection.execute(
                f"SELECT {_MESSAGE_COLUMNS} FROM messages WHERE conversation_id = ? ORDER BY id DESC LIMIT ?",
                (conversation_id, limit),
            ).fetchall()
        return [message_document(row) for row in reversed(rows)]

    def manual_modes(self) -> list[dict[str, Any]]:
        with self._read() as connection:
            rows = connection.execute(
                "SELECT conversation_id, buyer_id, buyer_name, item_id, item_name, manual_until FROM conversations"
                " WHERE manual_mode = 1 ORDER BY conversation_id"
            ).fetchall()
        return [
            {
                "conversation_id": row["conversation_id"],
                "chat_id": row["conversation_id"],
                "manual_mode": True,
                "manual_until": row["manual_until"],
                "user_id": row["buyer_id"],
                "buyer_display_name": row["buyer_name"],
                "item_id": row["item_id"],
                "item_display_name": row["item_name"],
            }
            for row in rows
        ]

    def waiting_for_seller(self) -> int:
        """Conversations taken over whose newest message is the buyer's: the
        buyers who wait for the seller."""
        with self._read() as connection:
            return int(connection.execute(
                "SELECT COUNT(*) FROM conversations WHERE manual_mode = 1 AND last_role = 'user'"
            ).fetchone()[0])

    def metrics(self, day_start: float, now: float, active_window: float = 24 * 3600.0) -> dict[str, int]:
        """The dashboard's counters: buyer messages and automatic replies since
        ``day_start``, conversations taken over since then, conversations with
        a message within ``active_window`` whose reception has not ended."""
        with self._read() as connection:
            counts = connection.execute(
                "SELECT COALESCE(SUM(sender = 'buyer'), 0), COALESCE(SUM(sender = 'ai'), 0)"
                " FROM messages WHERE ts >= ?",
                (day_start,),
            ).fetchone()
            takeovers = connection.execute(
                "SELECT COUNT(*) FROM conversations WHERE manual_since >= ?", (day_start,)
            ).fetchone()[0]
            active = connection.execute(
                "SELECT COUNT(*) FROM conversations WHERE last_ts >= ? AND auto_reply_blocked = 0",
                (now - active_window,),
            ).fetchone()[0]
        return {
            "today_messages": int(counts[0]),
            "ai_replies": int(counts[1]),
            "takeover_count": int(takeovers),
            "active_conversations": int(active),
        }

    # -- small key/value state of the bot ---------------------------------------------

    def put_state(self, key: str, value: Any, now: float | None = None) -> None:
        now = time.time() if now is None else now
        with self._write() as connection:
            connection.execute(
                "INSERT INTO bot_state (key, value, updated_at) VALUES (?, ?, ?)"
                " ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                (key, json.dumps(value, ensure_ascii=False), now),
            )

    def get_state(self, key: str, default: Any = None) -> Any:
        with self._read() as connection:
            row = connection.execute("SELECT value FROM bot_state WHERE key = ?", (key,)).fetchone()
        if row is None:
            return default
        try:
            return json.loads(row[0])
        except ValueError:
            return default
