"""The demo marketplace's state and rules, without the web layer.

One ``Market`` lives in the server process. Everything runs on the server's
event loop, so the state needs no lock. Connections register a queue per
shop account (seller side) or per buyer (buyer page) and receive the frames
that concern them.

With a data folder the state is kept in ``state.json`` there (written
atomically a moment after each change, mode 0600, because it holds token
digests); without one it lives in memory only.
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import logging
import os
import re
import secrets
import tempfile
import time
import uuid
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import catalogue

log = logging.getLogger("demo_market")

PROTOCOL_VERSION = 1
MAX_CONTENT_CHARS = 2000
MAX_NAME_CHARS = 32
EVENT_LOG_LENGTH = 5000
QR_DEFAULT_TTL_SECONDS = 300.0
QR_MAX_TTL_SECONDS = 3600.0
CAPTCHA_DEFAULT_TTL_SECONDS = 180.0
CAPTCHA_MAX_TTL_SECONDS = 3600.0
SAVE_DELAY_SECONDS = 0.3
SLIDER_PASS_POSITION = 0.9

ID_PATTERN = re.compile(r"^[A-Za-z0-9_-]{1,64}$")

QR_OUTCOMES = ("confirmed", "verification_required", "retryable", "expired")
QR_FINAL = ("confirmed", "cancelled", "expired", "retryable", "superseded")


class MarketError(Exception):
    """A request the market refuses; ``status`` is the HTTP status to answer with."""

    def __init__(self, code: str, message: str, status: int = 400) -> None:
        super().__init__(message)
        self.code = code
        self.message = message
        self.status = status


def token_digest(token: str) -> str:
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


def new_id(prefix: str) -> str:
    return f"{prefix}-{uuid.uuid4().hex[:16]}"


def conversation_id_for(buyer_id: str, item_id: str) -> str:
    return "conv-" + hashlib.sha1(f"{buyer_id}\x00{item_id}".encode("utf-8")).hexdigest()[:16]


def repaired_text(text: str) -> str:
    """The text as valid Unicode: an unpaired surrogate (JSON allows the
    escape ``\\ud800`` on its own, UTF-8 cannot carry it) becomes U+FFFD."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


def repaired(document: Any) -> Any:
    """A parsed JSON document with every text (keys too) made valid Unicode;
    everything that comes in from outside goes through this first."""
    if isinstance(document, str):
        return repaired_text(document)
    if isinstance(document, list):
        return [repaired(value) for value in document]
    if isinstance(document, dict):
        return {repaired(key): repaired(value) for key, value in document.items()}
    return document


def check_content(value: Any, field_name: str = "content") -> str:
    """Message text: a string with something besides blanks, at most
    ``MAX_CONTENT_CHARS`` characters, valid Unicode (``repaired_text``)."""
    if not isinstance(value, str):
        raise MarketError("invalid_content", f"{field_name} 必须是文本。")
    text = repaired_text(value).strip()
    if not text:
        raise MarketError("invalid_content", f"{field_name} 不能为空。")
    if len(text) > MAX_CONTENT_CHARS:
        raise MarketError("invalid_content", f"{field_name} 过长（最多 {MAX_CONTENT_CHARS} 个字符）。")
    return text


def check_id(value: Any, field_name: str) -> str:
    if not isinstance(value, str) or not ID_PATTERN.match(value):
        raise MarketError("invalid_field", f"{field_name} 必须是 1 到 64 个字母、数字、下划线或连字符。")
    return value


def check_name(value: Any, field_name: str = "name") -> str:
    if not isinstance(value, str) or not value.strip():
        raise MarketError("invalid_field", f"{field_name} 不能为空。")
    text = repaired_text(value).strip()
    if len(text) > MAX_NAME_CHARS:
        raise MarketError("invalid_field", f"{field_name} 过长（最多 {MAX_NAME_CHARS} 个字符）。")
    return text


def check_seconds(value: Any, field_name: str, default: float, maximum: float) -> float:
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not (0 < value <= maximum):
        raise MarketError("invalid_field", f"{field_name} 必须是 0 到 {int(maximum)} 之间的秒数。")
    return float(value)


@dataclass
class Account:
    account_id: str
    name: str
    tokens: dict[str, dict[str, Any]] = field(default_factory=dict)  # digest -> {issued_at, expired}
    last_seq: int = 0
    acked_seq: int = 0
    events: deque = field(default_factory=lambda: deque(maxlen=EVENT_LOG_LENGTH))
    risk_paused: bool = False
    risk_reason: str = ""
    risk_message: str = ""


@dataclass
class Conversation:
    conversation_id: str
    account_id: str
    buyer_id: str
    item_id: str
    messages: list[dict[str, Any]] = field(default_factory=list)
    client_ids: dict[str, str] = field(default_factory=dict)  # seller client id -> message id


class Market:
    def __init__(self, data_dir: Path | None = None, *, seller_token: str | None = None, clock=time.time) -> None:
        self.data_dir = Path(data_dir) if data_dir else None
        self.clock = clock
        self.accounts: dict[str, Account] = {}
        self.buyers: dict[str, dict[str, Any]] = {}
        self.items: dict[str, dict[str, Any]] = {}
        self.conversations: dict[str, Conversation] = {}
        self.orders: dict[str, dict[str, Any]] = {}
        self.captchas: dict[str, dict[str, Any]] = {}
        self.qr_sessions: dict[str, dict[str, Any]] = {}
        self.next_qr_outcome: str | None = None
        # faults armed by the driver: seller request type -> [fault, times left]
        self.faults: dict[str, list[Any]] = {}
        self.base_url = "http://127.0.0.1"
        # live listeners: account id / buyer id -> set of queues
        self.seller_queues: dict[str, set[asyncio.Queue]] = {}
        self.buyer_queues: dict[str, set[asyncio.Queue]] = {}
        self._save_handle: asyncio.TimerHandle | None = None
        self._timers: dict[str, asyncio.TimerHandle] = {}
        if not self._load():
            self._seed()
        if seller_token:
            self.accounts[catalogue.DEFAULT_ACCOUNT_ID].tokens[token_digest(seller_token)] = {
                "issued_at": self.clock(),
                "expired": False,
            }

    # -- persistence -----------------------------------------------------------

    @property
    def state_file(self) -> Path | None:
        return self.data_dir / "state.json" if self.data_dir else None

    def _seed(self) -> None:
        now = self.clock()
        for account in catalogue.ACCOUNTS:
            self.accounts[account["account_id"]] = Account(account["account_id"], account["name"])
        for item in catalogue.ITEMS:
            self.items[item["item_id"]] = dict(item)
        for buyer in catalogue.BUYERS:
            self.buyers[buyer["buyer_id"]] = {"buyer_id": buyer["buyer_id"], "name": buyer["name"], "created_at": now - 86400}
        started = now - 86400
        for index, (buyer_id, item_id, turns) in enumerate(catalogue.PAST_CONVERSATIONS):
            conversation = self._conversation(buyer_id, item_id)
            moment = started + index * 3600
            for role, text in turns:
                conversation.messages.append(
                    {"message_id": new_id("m"), "role": role, "content": text, "sent_at": moment}
                )
                moment += 45

    def _load(self) -> bool:
        path = self.state_file
        if path is None or not path.exists():
            return False
        try:
            data = repaired(json.loads(path.read_text(encoding="utf-8")))
            for raw in data["accounts"]:
                account = Account(raw["account_id"], raw["name"], dict(raw.get("tokens", {})))
                account.last_seq = int(raw.get("last_seq", 0))
                account.acked_seq = int(raw.get("acked_seq", 0))
                account.events.extend(raw.get("events", []))
                account.risk_paused = bool(raw.get("risk_paused", False))
                account.risk_reason = str(raw.get("risk_reason", ""))
                account.risk_message = str(raw.get("risk_message", ""))
                self.accounts[account.account_id] = account
            self.buyers = {buyer["buyer_id"]: buyer for buyer in data["buyers"]}
            self.items = {item["item_id"]: item for item in data["items"]}
            for raw in data["conversations"]:
                conversation = Conversation(
                    raw["conversation_id"], raw["account_id"], raw["buyer_id"], raw["item_id"],
                    list(raw["messages"]), dict(raw.get("client_ids", {})),
                )
                self.conversations[conversation.conversation_id] = conversation
            self.orders = {order["order_id"]: order for order in data.get("orders", [])}
        except (OSError, ValueError, KeyError, TypeError) as error:
            log.error("cannot read %s (%s); starting from the shipped catalogue", path, error)
            self.accounts, self.buyers, self.items, self.conversations, self.orders = {}, {}, {}, {}, {}
            return False
        return True

    def _snapshot(self) -> dict[str, Any]:
        return {
            "version": 1,
            "accounts": [
                {
                    "account_id": account.account_id,
                    "name": account.name,
                    "tokens": account.tokens,
                    "last_seq": account.last_seq,
                    "acked_seq": account.acked_seq,
                    "events": list(account.events),
                    "risk_paused": account.risk_paused,
                    "risk_reason": account.risk_reason,
                    "risk_message": account.risk_message,
                }
                for account in self.accounts.values()
            ],
            "buyers": list(self.buyers.values()),
            "items": list(self.items.values()),
            "conversations": [
                {
                    "conversation_id": conversation.conversation_id,
                    "account_id": conversation.account_id,
                    "buyer_id": conversation.buyer_id,
                    "item_id": conversation.item_id,
                    "messages": conversation.messages,
                    "client_ids": conversation.client_ids,
                }
                for conversation in self.conversations.values()
            ],
            "orders": list(self.orders.values()),
        }

    def save_now(self) -> None:
        path = self.state_file
        if path is None:
            return
        self._save_handle = None
        # Saving runs from the event loop's timer: whatever goes wrong is
        # logged and the next change saves again; it never ends the saving.
        try:
            snapshot = self._snapshot()
            try:
                data = json.dumps(snapshot, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
            except UnicodeEncodeError:  # text that is not valid Unicode is kept escaped
                log.warning("the marketplace state holds text that is not valid Unicode; saved escaped")
                data = json.dumps(snapshot, ensure_ascii=True, separators=(",", ":")).encode("ascii")
            path.parent.mkdir(parents=True, exist_ok=True)
            descriptor, temporary = tempfile.mkstemp(prefix=".state.", suffix=".tmp", dir=path.parent)
        except Exception as error:
            log.error("cannot save %s: %s", path, error)
            return
        try:
            if hasattr(os, "fchmod"):
                os.fchmod(descriptor, 0o600)
            with os.fdopen(descriptor, "wb") as handle:
                handle.write(data)
                handle.flush()
                os.fsync(handle.fileno())
            os.replace(temporary, path)
        except OSError as error:
            log.error("cannot write %s: %s", path, error)
            try:
                os.unlink(temporary)
            except OSError:
                pass

    def commit(self) -> None:
        """Writes the state now (a message, its client id, an event): what
        the marketplace answered or announced survives a crash."""
        if self.state_file is None:
            return
        if self._save_handle is not None:
            self._save_handle.cancel()
        self.save_now()

    def sent_by_client_id(self, account_id: str) -> list[dict[str, Any]]:
        """Every message a seller client sent, with its client id (driver API)."""
        return [
            {"client_id": client_id, "message_id": message_id, "conversation_id": conversation.conversation_id}
            for conversation in self.conversations.values() if conversation.account_id == account_id
            for client_id, message_id in conversation.client_ids.items()
        ]

    def changed(self) -> None:
        """Schedules a save shortly after a change (several changes, one write)."""
        if self.state_file is None or self._save_handle is not None:
            return
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            self.save_now()
            return
        self._save_handle = loop.call_later(SAVE_DELAY_SECONDS, self.save_now)

    # -- listeners -----------------------------------------------------------------

    def subscribe_seller(self, account_id: str) -> asyncio.Queue:
        queue: asyncio.Queue = asyncio.Queue()
        self.seller_queues.setdefault(account_id, set()).add(queue)
        return queue

    def unsubscribe_seller(self, account_id: str, queue: asyncio.Queue) -> None:
        self.seller_queues.get(account_id, set()).discard(queue)

    def subscribe_buyer(self, buyer_id: str) -> asyncio.Queue:
        queue: asyncio.Queue = asyncio.Queue()
        self.buyer_queues.setdefault(buyer_id, set()).add(queue)
        return queue

    def unsubscribe_buyer(self, buyer_id: str, queue: asyncio.Queue) -> None:
        self.buyer_queues.get(buyer_id, set()).discard(queue)

    def _to_sellers(self, account_id: str, frame: dict[str, Any], *, skip: asyncio.Queue | None = None) -> None:
        for queue in list(self.seller_queues.get(account_id, ())):
            if queue is not skip:
                queue.put_nowait(frame)

    def _to_buyer(self, buyer_id: str, frame: dict[str, Any]) -> None:
        for queue in list(self.buyer_queues.get(buyer_id, ())):
            queue.put_nowait(frame)

    def _logged_event(self, account_id: str, frame: dict[str, Any]) -> dict[str, Any]:
        """Numbers the event, keeps it for replay until acknowledged, and sends it."""
        account = self.accounts[account_id]
        account.last_seq += 1
        frame = {**frame, "seq": account.last_seq}
        account.events.append(frame)
        # on disk before anybody hears of it, so a crash never takes back
        # what a buyer or the seller was told
        self.commit()
        self._to_sellers(account_id, frame)
        return frame

    # -- accounts and authorisation ------------------------------------------

    def account(self, account_id: str) -> Account:
        account = self.accounts.get(account_id)
        if account is None:
            raise MarketError("unknown_account", f"没有这个店铺账号：{account_id}", 404)
        return account

    def create_account(self, account_id: str, name: str) -> Account:
        account_id = check_id(account_id, "account_id")
        name = check_name(name)
        if account_id in self.accounts:
            raise MarketError("account_exists", f"店铺账号已存在：{account_id}", 409)
        account = self.accounts[account_id] = Account(account_id, name)
        self.changed()
        return account

    def issue_token(self, account_id: str) -> str:
        account = self.account(account_id)
        token = secrets.token_urlsafe(32)
        account.tokens[token_digest(token)] = {"issued_at": self.clock(), "expired": False}
        self.changed()
        return token

    def authenticate(self, token: Any) -> Account:
        """The account of a seller token; MarketError "auth_failed" or "auth_expired"."""
        if not isinstance(token, str) or not token:
            raise MarketError("auth_failed", "缺少授权 token。", 401)
        digest = token_digest(token)
        for account in self.accounts.values():
            entry = account.tokens.get(digest)
            if entry is not None:
                if entry.get("expired"):
                    raise MarketError("auth_expired", "授权已失效，请重新扫码授权。", 401)
                return account
        raise MarketError("auth_failed", "授权 token 无效。", 401)

    def expire_authorisation(self, account_id: str) -> int:
        """Expires every token of the account; open seller connections are told
        and closed. Returns how many tokens were valid."""
        account = self.account(account_id)
        count = 0
        for entry in account.tokens.values():
            if not entry.get("expired"):
                entry["expired"] = True
                count += 1
        self._to_sellers(account_id, {"type": "auth_expired", "message": "授权已失效，请重新扫码授权。", "at": self.clock()})
        self.changed()
        return count

    def account_view(self, account: Account) -> dict[str, Any]:
        return {
            "account_id": account.account_id,
            "name": account.name,
            "risk_paused": account.risk_paused,
            "authorised_tokens": sum(1 for entry in account.tokens.values() if not entry.get("expired")),
            "connected_sellers": len(self.seller_queues.get(account.account_id, ())),
        }

    def acknowledge(self, account: Account, up_to: Any) -> None:
        if isinstance(up_to, bool) or not isinstance(up_to, int) or up_to < 0:
            raise MarketError("invalid_field", "up_to 必须是非负整数。")
        if up_to > account.acked_seq:
            account.acked_seq = min(up_to, account.last_seq)
            self.changed()

    def replay(self, account: Account, resume_after: int | None) -> list[dict[str, Any]]:
        after = account.acked_seq if resume_after is None else max(resume_after, 0)
        return [frame for frame in account.events if frame["seq"] > after]

    # -- buyers, items, conversations ----------------------------------------------

    def buyer(self, buyer_id: str, *, create: bool = False) -> dict[str, Any]:
        buyer_id = check_id(buyer_id, "buyer_id")
        buyer = self.buyers.get(buyer_id)
        if buyer is None:
            if not create:
                raise MarketError("unknown_buyer", f"没有这个买家：{buyer_id}", 404)
            buyer = self.buyers[buyer_id] = {"buyer_id": buyer_id, "name": buyer_id, "created_at": self.clock()}
            self.changed()
        return buyer

    def create_buyer(self, name: Any, buyer_id: Any = None) -> dict[str, Any]:
        name = check_name(name)
        if buyer_id is None:
            buyer_id = new_id("buyer")
        buyer_id = check_id(buyer_id, "buyer_id")
        if buyer_id in self.buyers:
            raise MarketError("buyer_exists", f"买家已存在：{buyer_id}", 409)
        buyer = self.buyers[buyer_id] = {"buyer_id": buyer_id, "name": name, "created_at": self.clock()}
        self.changed()
        return buyer

    def item(self, item_id: Any) -> dict[str, Any]:
        if not isinstance(item_id, str) or item_id not in self.items:
            raise MarketError("unknown_item", f"没有这个商品：{item_id}", 404)
        return self.items[item_id]

    def item_view(self, item: dict[str, Any]) -> dict[str, Any]:
        account = self.accounts.get(item["account_id"])
        return {
            "item_id": item["item_id"],
            "account_id": item["account_id"],
            "shop_name": account.name if account else "",
            "title": item["title"],
            "price_fen": item["price_fen"],
            "description": item["description"],
            "image_url": f"{self.base_url}/static/items/{item['image']}",
            "stock": item["stock"],
            "status": item.get("status", "on_sale"),
            "tags": list(item.get("tags", [])),
        }

    def shop_items(self, account_id: str) -> list[dict[str, Any]]:
        return [self.item_view(item) for item in self.items.values() if item["account_id"] == account_id]

    def _conversation(self, buyer_id: str, item_id: str) -> Conversation:
        conversation_id = conversation_id_for(buyer_id, item_id)
        conversation = self.conversations.get(conversation_id)
        if conversation is None:
            item = self.items[item_id]
            conversation = self.conversations[conversation_id] = Conversation(
                conversation_id, item["account_id"], buyer_id, item_id
            )
        return conversation

    def buyer_writes(self, buyer_id: Any, item_id: Any, content: Any, *, create_buyer: bool = False) -> dict[str, Any]:
        text = check_content(content)
        buyer = self.buyer(buyer_id, create=create_buyer)
        item = self.item(item_id)
        conversation = self._conversation(buyer["buyer_id"], item["item_id"])
        message = {"message_id": new_id("m"), "role": "buyer", "content": text, "sent_at": self.clock()}
        conversation.messages.append(message)
        self._logged_event(
            conversation.account_id,
            {
                "type": "buyer_message",
                "conversation_id": conversation.conversation_id,
                "buyer_id": buyer["buyer_id"],
                "buyer_name": buyer["name"],
                "item_id": item["item_id"],
                "message_id": message["message_id"],
                "content": text,
                "sent_at": message["sent_at"],
            },
        )
        self._to_buyer(buyer["buyer_id"], self._buyer_frame(conversation, message))
        return {**message, "conversation_id": conversation.conversation_id, "item_id": item["item_id"]}

    def seller_writes(
        self, account: Account, conversation_id: Any, content: Any, client_id: Any, *, origin: asyncio.Queue | None = None
    ) -> dict[str, Any]:
        if not isinstance(client_id, str) or not (0 < len(client_id) <= 128):
            raise MarketError("invalid_field", "client_id 必须是 1 到 128 个字符的文本。")
        conversation = self.conversations.get(conversation_id) if isinstance(conversation_id, str) else None
        if conversation is None or conversation.account_id != account.account_id:
            raise MarketError("unknown_conversation", f"没有这个会话：{conversation_id}", 404)
        earlier = conversation.client_ids.get(client_id)
        if earlier is not None:
            message = next(m for m in conversation.messages if m["message_id"] == earlier)
            return {**message, "conversation_id": conversation.conversation_id, "duplicate": True}
        text = check_content(content)
        if account.risk_paused:
            raise MarketError("risk_paused", account.risk_message or "店铺消息功能已被风控暂停。", 423)
        message = {"message_id": new_id("m"), "role": "seller", "content": text, "sent_at": self.clock()}
        conversation.messages.append(message)
        conversation.client_ids[client_id] = message["message_id"]
        # the client id is on disk before the answer: a send repeated after a
        # crash of either side is recognised, as a real marketplace does
        self.commit()
        self._to_buyer(conversation.buyer_id, self._buyer_frame(conversation, message))
        self._to_sellers(
            account.account_id,
            {
                "type": "seller_message",
                "conversation_id": conversation.conversation_id,
                "buyer_id": conversation.buyer_id,
                "item_id": conversation.item_id,
                "message_id": message["message_id"],
                "content": text,
                "sent_at": message["sent_at"],
            },
            skip=origin,
        )
        return {**message, "conversation_id": conversation.conversation_id}

    def _buyer_frame(self, conversation: Conversation, message: dict[str, Any]) -> dict[str, Any]:
        return {
            "type": "message",
            "conversation_id": conversation.conversation_id,
            "item_id": conversation.item_id,
            "message_id": message["message_id"],
            "role": message["role"],
            "content": message["content"],
            "sent_at": message["sent_at"],
        }

    def buyer_messages(self, buyer_id: str, item_id: str | None = None) -> list[dict[str, Any]]:
        buyer = self.buyer(buyer_id)
        messages = []
        for conversation in self.conversations.values():
            if conversation.buyer_id != buyer["buyer_id"] or (item_id and conversation.item_id != item_id):
                continue
            for message in conversation.messages:
                messages.append({**message, "conversation_id": conversation.conversation_id, "item_id": conversation.item_id})
        messages.sort(key=lambda message: message["sent_at"])
        return messages

    def arm_fault(self, request: Any, fault: Any, times: Any = 1) -> dict[str, Any]:
        """The next ``times`` seller requests of type ``request`` fail: "drop"
        ends the connection instead of answering, "garbage" answers with
        fields of the wrong kind; "none" disarms."""
        if not isinstance(request, str) or not request:
            raise MarketError("invalid_field", "request 必须是请求类型。")
        if fault not in ("drop", "garbage", "none"):
            raise MarketError("invalid_field", 'fault 必须是 "drop"、"garbage" 或 "none"。')
        if isinstance(times, bool) or not isinstance(times, int) or not (1 <= times <= 1000):
            raise MarketError("invalid_field", "times 必须是 1 到 1000 的整数。")
        if fault == "none":
            self.faults.pop(request, None)
        else:
            self.faults[request] = [fault, times]
        return {"request": request, "fault": fault, "times": times if fault != "none" else 0}

    def take_fault(self, request: str) -> str | None:
        armed = self.faults.get(request)
        if not armed:
            return None
        armed[1] -= 1
        if armed[1] <= 0:
            del self.faults[request]
        return armed[0]

    def history(self, account: Account, since: Any = None, limit: Any = 200) -> list[dict[str, Any]]:
        if since is not None and (isinstance(since, bool) or not isinstance(since, (int, float))):
            raise MarketError("invalid_field", "since 必须是时间戳（秒）。")
        if isinstance(limit, bool) or not isinstance(limit, int) or not (1 <= limit <= 1000):
            raise MarketError("invalid_field", "limit 必须是 1 到 1000 的整数。")
        found = []
        for conversation in self.conversations.values():
            # the shop sold (its item) or bought (it wrote as the buyer, under its account id)
            selling = conversation.account_id == account.account_id
            if not (selling or conversation.buyer_id == account.account_id) or not conversation.messages:
                continue
            if since is not None and conversation.messages[-1]["sent_at"] < since:
                continue
            if selling:
                name = self.buyers.get(conversation.buyer_id, {}).get("name", conversation.buyer_id)
            else:  # the other party is the shop that sells
                seller = self.accounts.get(conversation.account_id)
                name = seller.name if seller else conversation.account_id
            found.append(
                {
                    "conversation_id": conversation.conversation_id,
                    "buyer_id": conversation.buyer_id,
                    "buyer_name": name,
                    "item_id": conversation.item_id,
                    "side": "selling" if selling else "buying",
                    "messages": list(conversation.messages),
                }
            )
        found.sort(key=lambda entry: entry["messages"][0]["sent_at"])
        return found[-limit:]

    # -- orders ---------------------------------------------------------------------

    def place_order(self, buyer_id: Any, item_id: Any, *, create_buyer: bool = False) -> dict[str, Any]:
        buyer = self.buyer(buyer_id, create=create_buyer)
        item = self.item(item_id)
        if item.get("status", "on_sale") != "on_sale":
            raise MarketError("item_unavailable", "该商品暂不可购买。", 409)
        conversation = self._conversation(buyer["buyer_id"], item["item_id"])
        order = {
            "order_id": new_id("order"),
            "buyer_id": buyer["buyer_id"],
            "item_id": item["item_id"],
            "account_id": item["account_id"],
            "conversation_id": conversation.conversation_id,
            "amount_fen": item["price_fen"],
            "status": "placed",
            "placed_at": self.clock(),
            "paid_at": None,
        }
        self.orders[order["order_id"]] = order
        self._order_event(order, "placed")
        return dict(order)

    def pay_order(self, order_id: Any, buyer_id: Any = None) -> dict[str, Any]:
        order = self.orders.get(order_id) if isinstance(order_id, str) else None
        if order is None or (buyer_id is not None and order["buyer_id"] != buyer_id):
            raise MarketError("unknown_order", f"没有这个订单：{order_id}", 404)
        if order["status"] == "paid":
            raise MarketError("already_paid", "订单已付款。", 409)
        order["status"], order["paid_at"] = "paid", self.clock()
        self._order_event(order, "paid")
        return dict(order)

    def _order_event(self, order: dict[str, Any], kind: str) -> None:
        buyer = self.buyers[order["buyer_id"]]
        self._logged_event(
            order["account_id"],
            {
                "type": "order",
                "kind": kind,
                "order_id": order["order_id"],
                "conversation_id": order["conversation_id"],
                "buyer_id": order["buyer_id"],
                "buyer_name": buyer["name"],
                "item_id": order["item_id"],
                "amount_fen": order["amount_fen"],
                "at": self.clock(),
            },
        )
        self._to_buyer(order["buyer_id"], {"type": "order", "order": dict(order)})

    # -- risk control and verification -------------------------------------------

    def pause(self, account_id: str, reason: str, message: str) -> None:
        account = self.account(account_id)
        account.risk_paused, account.risk_reason, account.risk_message = True, reason, message
        self._to_sellers(account_id, {"type": "risk_paused", "reason": reason, "message": message, "at": self.clock()})
        self.changed()

    def resume(self, account_id: str, message: str) -> None:
        account = self.account(account_id)
        was_paused = account.risk_paused
        account.risk_paused, account.risk_reason, account.risk_message = False, "", ""
        if was_paused:
            self._to_sellers(account_id, {"type": "risk_resumed", "message": message, "at": self.clock()})
        self.changed()

    def open_captcha(self, account_id: str, expires_in: Any, *, qr_session_id: str | None = None) -> dict[str, Any]:
        self.account(account_id)
        ttl = check_seconds(expires_in, "expires_in", CAPTCHA_DEFAULT_TTL_SECONDS, CAPTCHA_MAX_TTL_SECONDS)
        challenge_id = new_id("captcha")
        challenge = {
            "challenge_id": challenge_id,
            "account_id": account_id,
            "url": f"{self.base_url}/captcha/{challenge_id}",
            "created_at": self.clock(),
            "expires_at": self.clock() + ttl,
            "status": "pending",
            "qr_session_id": qr_session_id,
        }
        self.captchas[challenge_id] = challenge
        self._schedule(challenge_id, ttl, lambda: self.captcha(challenge_id))
        if qr_session_id is None:
            self._to_sellers(
                account_id,
                {"type": "captcha_required", "challenge_id": challenge_id, "url": challenge["url"], "expires_at": challenge["expires_at"]},
            )
        return dict(challenge)

    def captcha(self, challenge_id: str) -> dict[str, Any]:
        """The challenge, after moving it to "expired" when its time is up."""
        challenge = self.captchas.get(challenge_id)
        if challenge is None:
            raise MarketError("not_found", "验证不存在。", 404)
        if challenge["status"] == "pending" and self.clock() >= challenge["expires_at"]:
            self._finish_captcha(challenge, "expired")
        return dict(challenge)

    def solve_captcha(self, challenge_id: str, position: Any) -> dict[str, Any]:
        challenge = self.captchas.get(challenge_id)
        if challenge is None:
            raise MarketError("not_found", "验证不存在。", 404)
        self.captcha(challenge_id)
        if challenge["status"] != "pending":
            raise MarketError(f"captcha_{challenge['status']}", "验证已结束。", 409)
        if isinstance(position, bool) or not isinstance(position, (int, float)) or not 0 <= position <= 1:
            raise MarketError("invalid_field", "position 必须是 0 到 1 之间的数。")
        self._finish_captcha(challenge, "complete" if position >= SLIDER_PASS_POSITION else "failed")
        return dict(challenge)

    def _finish_captcha(self, challenge: dict[str, Any], status: str) -> None:
        challenge["status"] = status
        challenge["finished_at"] = self.clock()
        self._cancel_timer(challenge["challenge_id"])
        if challenge.get("qr_session_id"):
            session = self.qr_sessions.get(challenge["qr_session_id"])
            if session is not None and session["status"] == "verification_required":
                if status == "complete":
                    self._confirm_session(session, session["account_id"])
                else:
                    session["verification_status"] = status
            return
        self._to_sellers(
            challenge["account_id"],
            {"type": "captcha_finished", "challenge_id": challenge["challenge_id"], "status": status},
        )
        if status == "complete":
            self.resume(challenge["account_id"], "安全验证已通过，消息功能已恢复。")

    def _schedule(self, key: str, delay: float, callback) -> None:
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            return  # without a loop (unit use) the expiry is found on the next read
        self._cancel_timer(key)
        self._timers[key] = loop.call_later(delay, callback)

    def _cancel_timer(self, key: str) -> None:
        handle = self._timers.pop(key, None)
        if handle is not None:
            handle.cancel()

    # -- QR authorisation ---------------------------------------------------------

    def open_qr_session(self, expires_in: Any = None) -> tuple[dict[str, Any], str]:
        """A new authorisation session; returns its view and the poll secret,
        which only the opener knows and which every status request needs."""
        ttl = check_seconds(expires_in, "expires_in", QR_DEFAULT_TTL_SECONDS, QR_MAX_TTL_SECONDS)
        session_id = new_id("qr")
        secret = secrets.token_urlsafe(24)
        session = {
            "session_id": session_id,
            "secret_digest": token_digest(secret),
            "status": "waiting",
            "created_at": self.clock(),
            "expires_at": self.clock() + ttl,
            "account_id": None,
            "token": None,
            "outcome": self.next_qr_outcome,
            "captcha_id": None,
            "retried_from": None,
        }
        self.next_qr_outcome = None
        self.qr_sessions[session_id] = session
        self._schedule(session_id, ttl, lambda: self.qr_session(session_id))
        return self.qr_view(session), secret

    def qr_session(self, session_id: Any, secret: Any = None, *, check_secret: bool = False) -> dict[str, Any]:
        session = self.qr_sessions.get(session_id) if isinstance(session_id, str) else None
        if session is None:
            raise MarketError("not_found", "授权会话不存在或已过期。", 404)
        if check_secret and (not isinstance(secret, str) or token_digest(secret) != session["secret_digest"]):
            raise MarketError("not_found", "授权会话不存在或已过期。", 404)
        if session["status"] in ("waiting", "scanned", "verification_required") and self.clock() >= session["expires_at"]:
            session["status"] = "expired"
            session["token"] = None
        return session

    def qr_view(self, session: dict[str, Any], *, with_token: bool = False) -> dict[str, Any]:
        view = {
            "session_id": session["session_id"],
            "status": session["status"],
            "authorization_status": session["status"],
            "expires_at": session["expires_at"],
            "qr_url": f"{self.base_url}/qr/{session['session_id']}",
            "message": QR_MESSAGES.get(session["status"], ""),
        }
        if session["account_id"]:
            view["account_id"] = session["account_id"]
            view["account_name"] = self.accounts[session["account_id"]].name
        if session["status"] == "verification_required" and session["captcha_id"]:
            challenge = self.captchas[session["captcha_id"]]
            view["verification"] = {
                "challenge_id": challenge["challenge_id"],
                "url": challenge["url"],
                "expires_at": challenge["expires_at"],
                "status": challenge["status"],
            }
        if with_token and session["status"] == "confirmed" and session["token"]:
            view["token"] = session["token"]
        return view

    def scan_qr(self, session_id: str) -> dict[str, Any]:
        session = self.qr_session(session_id)
        if session["status"] == "waiting":
            session["status"] = "scanned"
        return session

    def confirm_qr(self, session_id: str, account_id: Any) -> dict[str, Any]:
        session = self.qr_session(session_id)
        if session["status"] not in ("waiting", "scanned"):
            raise MarketError(f"session_{session['status']}", QR_MESSAGES.get(session["status"], "授权会话已结束。"), 409)
        if not isinstance(account_id, str):
            raise MarketError("invalid_field", "请选择要授权的店铺。")
        self.account(account_id)
        session["account_id"] = account_id
        outcome = session["outcome"] or "confirmed"
        if outcome == "verification_required":
            session["status"] = "verification_required"
            remaining = max(session["expires_at"] - self.clock(), 1.0)
            session["captcha_id"] = self.open_captcha(account_id, min(remaining, CAPTCHA_MAX_TTL_SECONDS), qr_session_id=session_id)["challenge_id"]
        elif outcome == "retryable":
            session["status"] = "retryable"
        elif outcome == "expired":
            session["status"] = "expired"
        else:
            self._confirm_session(session, account_id)
        return session

    def _confirm_session(self, session: dict[str, Any], account_id: str) -> None:
        session["status"] = "confirmed"
        session["token"] = self.issue_token(account_id)
        self._cancel_timer(session["session_id"])

    def cancel_qr(self, session_id: str) -> dict[str, Any]:
        session = self.qr_session(session_id)
        if session["status"] in ("waiting", "scanned", "verification_required"):
            session["status"] = "cancelled"
            session["token"] = None
            self._cancel_timer(session["session_id"])
        return session

    def retry_qr(self, session_id: str) -> tuple[dict[str, Any], str]:
        """A "retryable" session tried again without scanning: a new session
        that is confirmed for the same shop (or follows the next scripted outcome)."""
        old = self.qr_session(session_id)
        if old["status"] != "retryable":
            raise MarketError("not_retryable", "该授权会话不能免扫码重试，请重新扫码。", 409)
        old["status"] = "superseded"
        view, secret = self.open_qr_session(max(old["expires_at"] - old["created_at"], 1.0))
        session = self.qr_sessions[view["session_id"]]
        session["retried_from"] = session_id
        self.confirm_qr(session["session_id"], old["account_id"])
        return self.qr_view(session), secret


QR_MESSAGES = {
    "waiting": "请使用手机扫描二维码。",
    "scanned": "已扫描，请在手机上点【确认授权】。",
    "confirmed": "授权成功。",
    "cancelled": "已取消授权。",
    "expired": "二维码已过期，请重新开始。",
    "verification_required": "扫码已完成，需要完成安全验证。",
    "retryable": "网络验证暂时失败。已保留候选凭据，请选择操作：",
    "superseded": "该授权会话已被新的会话取代。",
}
