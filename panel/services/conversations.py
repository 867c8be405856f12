"""The conversation workspace's rules on the panel side.

The panel reads what the bot stored, checks the seller's actions and queues
them as commands for the bot, and forwards the bot's events to every open
page (``EventHub``).
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import threading
import time
from dataclasses import dataclass
from datetime import datetime
from typing import Any

from http_edge.refusal import Refusal
from storage.conversations import ConversationStore
from limits import LIVE_EVENTS_PER_LOGIN, LIVE_EVENTS_PER_PANEL, LIVE_EVENTS_QUEUED_BYTES, LIVE_EVENTS_QUEUED_FRAMES
from storage.database import get_database

log = logging.getLogger("korvel.panel.conversations")

MAX_CONTENT_CHARS = 2000
MAX_ID_CHARS = 256
DEFAULT_LIST_LIMIT = 50
EVENT_POLL_SECONDS = 0.05
# The feed is read when the database's files changed since the last read, and
# at least this often whatever they say (a file's time is coarse: two commits
# in one tick of the clock that leave the write-ahead log's size alone look
# like one).
EVENT_READ_ANYWAY_SECONDS = 1.0
SUBSCRIBER_QUEUE_LIMIT = LIVE_EVENTS_QUEUED_FRAMES
MODEL_ALERT_SHOWN_SECONDS = 3600.0

COMMAND_MESSAGES = {
    "takeover": "接管命令已下发",
    "release": "解除接管命令已下发",
    "restore_auto_reply": "已重新开启自动接待",
    "stop_auto_reply": "已结束自动接待",
    "send": "已发送，稍后同步到会话",
}

MESSAGE_UNKNOWN_CONVERSATION = "会话不存在或已被清理。"
MESSAGE_UNKNOWN_COMMAND = "命令不存在。"
MESSAGE_EMPTY = "内容为空"
MESSAGE_TOO_LONG = f"内容过长，最多 {MAX_CONTENT_CHARS} 个字。"
MESSAGE_NOT_TEXT = "内容必须是文字。"
MESSAGE_NO_BUYER_MESSAGE = "暂时不能发送：还没收到买家消息，等买家先发一条后会自动激活"
MESSAGE_WRONG_BUYER = "买家编号与会话不符。"
MESSAGE_BAD_LIMIT = "limit 必须是 1 到 1000 之间的整数。"


class BadRequest(Refusal):
    """The request cannot be carried out; ``status`` is 400 or 404."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message, status=status, code="not_found" if status == 404 else "bad_request")


_stores: dict = {}
_stores_lock = threading.Lock()


def store() -> ConversationStore:
    """The panel's store of the current user-data root. It keeps one
    connection: the workspace's queries take well under a millisecond, so the
    routes run them on the server's event loop instead of a worker thread."""
    database = get_database()
    with _stores_lock:
        current = _stores.get(database.path)
        if current is None:
            current = _stores[database.path] = ConversationStore(database, persistent=True)
        return current


def parse_limit(raw: str | None, default: int, maximum: int) -> int:
    if raw is None or raw == "":
        return default
    text = raw.strip()
    if not text.isdigit() or not (1 <= int(text) <= 100000):
        raise BadRequest(400, MESSAGE_BAD_LIMIT)
    return min(int(text), maximum)


def check_id(conversation_id: str) -> str:
    if not conversation_id or len(conversation_id) > MAX_ID_CHARS:
        raise BadRequest(404, MESSAGE_UNKNOWN_CONVERSATION)
    return conversation_id


def list_conversations(limit: int) -> list[dict[str, Any]]:
    return store().list_conversations(limit)


def history(conversation_id: str, limit: int) -> dict[str, Any]:
    conversations = store()
    summary = conversations.conversation(check_id(conversation_id))
    if summary is None:
        raise BadRequest(404, MESSAGE_UNKNOWN_CONVERSATION)
    return {
        "success": True,
        **summary,
        "messages": conversations.history(conversation_id, limit),
    }


def manual_modes() -> dict[str, Any]:
    entries = store().manual_modes()
    return {
        "success": True,
        "manual_mode_entries": entries,
        "manual_modes": {entry["conversation_id"]: "manual" for entry in entries},
    }


def queue_action(conversation_id: str, kind: str) -> dict[str, Any]:
    conversations = store()
    if conversations.conversation(check_id(conversation_id)) is None:
        raise BadRequest(404, MESSAGE_UNKNOWN_CONVERSATION)
    command_id = conversations.enqueue_command(conversation_id, kind)
    return {"success": True, "message": COMMAND_MESSAGES[kind], "command_id": command_id}


def queue_send(conversation_id: str, content: Any, user_id: Any) -> dict[str, Any]:
    conversations = store()
    summary = conversations.conversation(check_id(conversation_id))
    if summary is None:
        raise BadRequest(404, MESSAGE_UNKNOWN_CONVERSATION)
    if content is None:
        raise BadRequest(400, MESSAGE_EMPTY)
    if not isinstance(content, str):
        raise BadRequest(400, MESSAGE_NOT_TEXT)
    text = content.strip()
    if not text:
        raise BadRequest(400, MESSAGE_EMPTY)
    if len(text) > MAX_CONTENT_CHARS:
        raise BadRequest(400, MESSAGE_TOO_LONG)
    if "\x00" in text:
        raise BadRequest(400, MESSAGE_NOT_TEXT)
    if user_id is not None and not isinstance(user_id, str):
        raise BadRequest(400, MESSAGE_WRONG_BUYER)
    if user_id and summary["user_id"] and user_id.strip() != summary["user_id"]:
        raise BadRequest(400, MESSAGE_WRONG_BUYER)
    if not summary["can_send"]:
        raise BadRequest(400, MESSAGE_NO_BUYER_MESSAGE)
    command_id = conversations.enqueue_command(conversation_id, "send", {"content": text})
    return {"success": True, "message": COMMAND_MESSAGES["send"], "command_id": command_id}


def command_status(raw_id: str) -> dict[str, Any]:
    if not raw_id.isdigit() or len(raw_id) > 18:
        raise BadRequest(404, MESSAGE_UNKNOWN_COMMAND)
    command = store().command(int(raw_id))
    if command is None:
        raise BadRequest(404, MESSAGE_UNKNOWN_COMMAND)
    return {"success": True, "command": command}


def local_day_start(now: float) -> float:
    moment = datetime.fromtimestamp(now)
    return moment.replace(hour=0, minute=0, second=0, microsecond=0).timestamp()


def dashboard_metrics(now: float | None = None) -> dict[str, int]:
    now = time.time() if now is None else now
    return store().metrics(local_day_start(now), now)


def model_alert(now: float | None = None) -> dict[str, Any] | None:
    """The bot's last model failure when it is recent, for the workbench."""
    now = time.time() if now is None else now
    alert = store().get_state("model_alert")
    if not isinstance(alert, dict) or not isinstance(alert.get("at"), (int, float)):
        return None
    if now - alert["at"] > MODEL_ALERT_SHOWN_SECONDS:
        return None
    return {"message": alert.get("message", ""), "at": alert["at"]}


# -- live events ------------------------------------------------------------------

# fields only the maintainer's view carries
DEVELOPER_FIELDS = ("detail", "message_id", "manual_until", "level", "customer_message")


def event_views(event: dict[str, Any]) -> tuple[str, str]:
    """The event as the developer view and as the customer view send it."""
    developer = {key: value for key, value in event.items() if key != "customer_message"}
    if developer.get("type") == "service_event" and developer.get("detail"):
        developer["message"] = f"{developer.get('message', '')}（{developer['detail']}）"
    customer = {key: value for key, value in event.items() if key not in DEVELOPER_FIELDS}
    if event.get("customer_message"):
        customer["message"] = event["customer_message"]
    return (
        json.dumps(developer, ensure_ascii=False, separators=(",", ":")),
        json.dumps(customer, ensure_ascii=False, separators=(",", ":")),
    )


def _file_state(path: str) -> tuple[int, int] | None:
    try:
        found = os.stat(path)
    except OSError:
        return None
    return (found.st_mtime_ns, found.st_size)


@dataclass(eq=False)
class Subscriber:
    customer: bool
    queue: asyncio.Queue
    overflowed: bool = False
    login: str = ""
    queued_bytes: int = 0

    def taken(self, frame: str) -> None:
        """The connection took ``frame`` from the queue."""
        self.queued_bytes = max(0, self.queued_bytes - len(frame))


class TooManyConnections(Exception):
    """A live connection over the limit of its login or of the panel."""

    def __init__(self, scope: str) -> None:
        super().__init__(scope)
        self.scope = scope


class EventHub:
    """Tails the bot's event feed and hands every new event to every open page.

    One task on the server's event loop looks at the database's files every
    ``EVENT_POLL_SECONDS`` and reads ``bot_events`` when they changed (and
    every ``EVENT_READ_ANYWAY_SECONDS``), so an idle panel does not query the
    feed twenty times a second; it starts with the first page and keeps
    running, so its cursor never skips an event. A page that cannot keep up (its queue
    holds ``LIVE_EVENTS_QUEUED_FRAMES`` events or ``LIVE_EVENTS_QUEUED_BYTES``)
    is disconnected (1013); it reconnects and reloads. At most
    ``LIVE_EVENTS_PER_LOGIN`` pages of one login and ``LIVE_EVENTS_PER_PANEL``
    in all are connected."""

    def __init__(self, poll_interval: float = EVENT_POLL_SECONDS) -> None:
        self.poll_interval = poll_interval
        self._subscribers: set[Subscriber] = set()
        self._task: asyncio.Task | None = None
        self._store: ConversationStore | None = None
        self._cursor: int | None = None
        self._lock = threading.Lock()
        self._files_seen: tuple | None = None
        self._read_at = 0.0

    def subscribe(self, customer: bool, login: str = "") -> Subscriber:
        """A new page's queue; TooManyConnections past the limits of its login
        ("login") or of the panel ("panel")."""
        if len(self._subscribers) >= LIVE_EVENTS_PER_PANEL:
            raise TooManyConnections("panel")
        if login and sum(1 for other in self._subscribers if other.login == login) >= LIVE_EVENTS_PER_LOGIN:
            raise TooManyConnections("login")
        subscriber = Subscriber(customer, asyncio.Queue(SUBSCRIBER_QUEUE_LIMIT), login=login)
        self._subscribers.add(subscriber)
        self._ensure_running()
        return subscriber

    def unsubscribe(self, subscriber: Subscriber) -> None:
        self._subscribers.discard(subscriber)

    def _ensure_running(self) -> None:
        if self._task is None or self._task.done():
            self._task = asyncio.get_running_loop().create_task(self._run(), name="event-hub")

    async def _run(self) -> None:
        try:
            while True:
                if not self._feed_may_have_changed():
                    await asyncio.sleep(self.poll_interval)
                    continue
                try:
                    events = await asyncio.to_thread(self._read)
                except Exception:
                    log.exception("reading the bot's events failed")
                    events = []
                    self._reset_store()
                for _, event in events:
                    self._broadcast(event)
                if len(events) < 500:
                    await asyncio.sleep(self.poll_interval)
                else:
                    self._files_seen = None  # more are waiting: read on at once
        except asyncio.CancelledError:
            self._reset_store()
            raise

    def _feed_may_have_changed(self) -> bool:
        """False while the database and its write-ahead log are as at the
        last read (looked at before the read, so a commit during a read is
        seen at the next look) and the last read is recent."""
        store = self._store
        now = time.monotonic()
        files = None if store is None else tuple(
            _file_state(f"{store.database.path}{suffix}") for suffix in ("", "-wal"))
        if files is not None and files == self._files_seen and now - self._read_at < EVENT_READ_ANYWAY_SECONDS:
            return False
        self._files_seen = files
        self._read_at = now
        return True

    def _reset_store(self) -> None:
        with self._lock:
            if self._store is not None:
                self._store.close()
            self._store = None

    def _read(self) -> list[tuple[int, dict[str, Any]]]:
        with self._lock:
            database = get_database()
            if self._store is None or self._store.database.path != database.path:
                if self._store is not None:
                    self._store.close()
                self._store = ConversationStore(database, persistent=True)
                self._cursor = None
            if self._cursor is None:
                self._cursor = self._store.last_event_id()
                return []
            events = self._store.events_after(self._cursor)
            if events:
                self._cursor = events[-1][0]
            return events

    def _broadcast(self, event: dict[str, Any]) -> None:
        if not event.get("type"):
            return
        developer, customer = event_views(event)
        for subscriber in list(self._subscribers):
            frame = customer if subscriber.customer else developer
            try:
                if subscriber.queued_bytes + len(frame) > LIVE_EVENTS_QUEUED_BYTES:
                    raise asyncio.QueueFull
                subscriber.queue.put_nowait(frame)
                subscriber.queued_bytes += len(frame)
            except asyncio.QueueFull:
                # too slow: drop what waits and tell its connection to close
                subscriber.overflowed = True
                self._subscribers.discard(subscriber)
                while not subscriber.queue.empty():
                    subscriber.queue.get_nowait()
                subscriber.queue.put_nowait(None)

    async def stop(self) -> None:
        if self._task is not None:
            self._task.cancel()
            try:
                await self._task
            except (asyncio.CancelledError, Exception):
                pass
            self._task = None


_hub: EventHub | None = None


def event_hub() -> EventHub:
    global _hub
    if _hub is None:
        _hub = EventHub()
    return _hub
