"""The connector for the demo marketplace (``demo_market/``), speaking its
seller protocol version 1 over a WebSocket (``<endpoint>/seller/ws``).

Beyond the interface's contract (``marketplace.connector``): the connection is
reopened after a drop with the pauses of ``RECONNECT_PAUSES_SECONDS`` (the
last one repeats), resuming after the last event this connector has seen; a
frame that is not JSON or not one the protocol knows is logged and skipped.
Text in frames is made valid Unicode before anything else reads it (an
unpaired surrogate, which JSON can carry as ``\\ud800``, becomes U+FFFD).

A connection that stops delivering is a lost connection: every ``liveness``
seconds (``MARKET_LIVENESS_SECONDS``) the connector asks the marketplace for
a ``pong``; no answer within the same time drops the connection, which is
reported (``ConnectionLost``) and reopened like any other drop.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import time
import uuid
from collections.abc import AsyncIterator, Sequence
from typing import Any
from urllib.parse import quote, urlsplit, urlunsplit

import websockets
import websockets.exceptions

from marketplace.connector import (
    AccountInfo,
    AccountStanding,
    Authorisation,
    AuthorisationExpired,
    AuthorisationInvalid,
    BuyerMessage,
    CaptchaChallenge,
    CaptchaFinished,
    ConnectionLost,
    ConnectionRestored,
    MARKETPLACE_DEMO,
    HistoryMessage,
    Item,
    MarketplaceConnector,
    MarketplaceEvent,
    MarketplaceUnavailable,
    OrderEvent,
    PastConversation,
    RiskPaused,
    RiskResumed,
    SellerMessage,
    SendRejected,
    register_connector,
)
from utils.text import valid_unicode

log = logging.getLogger("korvel.bot.demo_market")

PROTOCOL_VERSION = 1
RECONNECT_PAUSES_SECONDS = (0.5, 1.0, 2.0, 5.0, 10.0, 30.0)
REQUEST_TIMEOUT_SECONDS = 10.0
OPEN_TIMEOUT_SECONDS = 5.0
LIVENESS_SECONDS = 15.0
MAX_FRAME_BYTES = 4 * 1024 * 1024
CLOSE_AUTH_FAILED = 4401
CLOSE_AUTH_EXPIRED = 4403
AUTH_ERROR_CODES = ("auth_failed", "auth_expired")

_END = object()


def seller_socket_url(endpoint: str) -> str:
    """``http://127.0.0.1:8766`` → ``ws://127.0.0.1:8766/seller/ws``."""
    parts = urlsplit(endpoint.strip())
    scheme = {"http": "ws", "https": "wss", "ws": "ws", "wss": "wss"}.get(parts.scheme)
    if scheme is None or not parts.netloc:
        raise MarketplaceUnavailable(f"not a marketplace address: {endpoint!r}")
    return urlunsplit((scheme, parts.netloc, "/seller/ws", "", ""))


class DemoMarketConnector(MarketplaceConnector):
    def __init__(
        self,
        authorisation: Authorisation,
        *,
        reconnect_pauses: Sequence[float] = RECONNECT_PAUSES_SECONDS,
        request_timeout: float = REQUEST_TIMEOUT_SECONDS,
        liveness: float | None = None,
    ) -> None:
        if liveness is None:
            from panel_settings import market_liveness_seconds

            liveness = market_liveness_seconds()
        self._liveness = liveness
        self._authorisation = authorisation
        self._url = seller_socket_url(authorisation.endpoint)
        self._pauses = tuple(reconnect_pauses) or RECONNECT_PAUSES_SECONDS
        self._request_timeout = request_timeout
        self._socket: Any = None
        self._account: AccountInfo | None = None
        self._events: asyncio.Queue = asyncio.Queue()
        self._pending: dict[str, asyncio.Future] = {}
        self._reader: asyncio.Task | None = None
        self._last_seq: int | None = None
        self._standing: AccountStanding | None = None
        self._acked_seq = 0
        self._closed = False
        self._ended = False
        self._iterating = False
        self.skipped_frames = 0

    # -- connection ----------------------------------------------------------------

    async def connect(self) -> AccountInfo:
        if self._closed:
            raise MarketplaceUnavailable("the connector is closed")
        account = await self._open()
        self._reader = asyncio.get_running_loop().create_task(self._run(), name="demo-market-reader")
        return account

    async def _open(self) -> AccountInfo:
        try:
            socket = await websockets.connect(
                self._url, open_timeout=OPEN_TIMEOUT_SECONDS, max_size=MAX_FRAME_BYTES, ping_interval=20, ping_timeout=20
            )
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as error:
            raise MarketplaceUnavailable(f"demo marketplace unreachable at {self._url}: {error}") from None
        hello: dict[str, Any] = {"type": "hello", "protocol": PROTOCOL_VERSION, "token": self._authorisation.token}
        if self._last_seq is not None:
            hello["resume_after"] = self._last_seq
        try:
            await socket.send(json.dumps(hello))
            first = await asyncio.wait_for(socket.recv(), OPEN_TIMEOUT_SECONDS)
        except (asyncio.TimeoutError, websockets.exceptions.WebSocketException, OSError) as error:
            await _close_quietly(socket)
            raise MarketplaceUnavailable(f"demo marketplace broke off the handshake: {error}") from None
        frame = _parse(first)
        if frame is None or frame.get("type") != "welcome":
            await _close_quietly(socket)
            code = str(frame.get("code")) if frame else "bad_handshake"
            message = str(frame.get("message")) if frame else "the handshake answer is not a welcome"
            if code in AUTH_ERROR_CODES:
                raise AuthorisationInvalid(f"demo marketplace refused the authorisation: {message}", code=_auth_code(code))
            raise MarketplaceUnavailable(f"demo marketplace refused the connection ({code}): {message}")
        self._socket = socket
        self._account = AccountInfo(
            account_id=str(frame.get("account_id", "")),
            account_name=str(frame.get("account_name", "")),
            marketplace="demo",
            is_demo=True,
        )
        challenge = None
        captcha = frame.get("pending_captcha")
        if isinstance(captcha, dict) and isinstance(captcha.get("challenge_id"), str):
            challenge = CaptchaChallenge(captcha["challenge_id"], str(captcha.get("url", "")), _moment(captcha.get("expires_at")))
        self._standing = AccountStanding(bool(frame.get("risk_paused")), str(frame.get("risk_message") or ""), challenge)
        if frame.get("risk_paused"):
            self._events.put_nowait(RiskPaused("risk_control", str(frame.get("risk_message") or ""), _moment(frame.get("server_time"))))
        else:
            # a pause lifted while nobody was connected ends here; a bot that
            # knew of no pause lets this pass quietly
            self._events.put_nowait(RiskResumed("", _moment(frame.get("server_time"))))
        if challenge is not None:
            self._events.put_nowait(challenge)
        if self._acked_seq:
            await self._send({"type": "ack_events", "up_to": self._acked_seq})
        log.info("connected to the demo marketplace as %s", self._account.account_id)
        return self._account

    async def _run(self) -> None:
        """Reads frames; after a drop reconnects with back-off until closed or
        the authorisation is refused."""
        while not self._closed:
            reason = await self._read_until_closed()
            self._fail_pending(MarketplaceUnavailable(f"connection to the demo marketplace lost: {reason}"))
            if self._closed or self._ended:
                break
            attempt = 0
            while not self._closed:
                pause = self._pauses[min(attempt, len(self._pauses) - 1)]
                self._events.put_nowait(ConnectionLost(reason, pause))
                await asyncio.sleep(pause)
                attempt += 1
                if self._closed:
                    break
                try:
                    account = await self._open()
                except AuthorisationInvalid as error:
                    self._expire(str(error))
                    return
                except MarketplaceUnavailable as error:
                    reason = str(error)
                    log.warning("demo marketplace still unreachable (attempt %d): %s", attempt, error)
                    continue
                self._events.put_nowait(ConnectionRestored(account))
                break
        self._finish()

    async def _read_until_closed(self) -> str:
        socket = self._socket
        watch = asyncio.get_running_loop().create_task(self._watch(socket), name="demo-market-liveness")
        stalled = False
        try:
            async for raw in socket:
                try:
                    self._dispatch(raw)
                except Exception:  # whatever a frame holds, the next one is read
                    log.exception("a frame from the demo marketplace could not be handled")
                    self._skip(raw, "unhandled")
                if self._ended:
                    break
        except websockets.exceptions.ConnectionClosed:
            pass
        except asyncio.CancelledError:
            raise
        except Exception as error:  # a broken transport
            log.warning("demo marketplace connection failed: %s", error)
        finally:
            watch.cancel()
            with contextlib.suppress(asyncio.CancelledError, Exception):
                stalled = bool(await watch)
        code = getattr(socket, "close_code", None)
        if code in (CLOSE_AUTH_EXPIRED, CLOSE_AUTH_FAILED) and not self._ended:
            self._expire("the demo marketplace closed the connection: authorisation expired")
        self._socket = None
        if stalled:
            return f"no answer within {self._liveness:g} s"
        return f"closed with code {code}"

    async def _watch(self, socket: Any) -> bool:
        """Asks for a sign of life every ``liveness`` seconds; without an
        answer in that time the connection is dropped (returns True)."""
        while self._socket is socket and not self._closed:
            await asyncio.sleep(self._liveness)
            if self._socket is not socket or self._closed:
                return False
            request_id = uuid.uuid4().hex
            try:
                await self._request({"type": "ping", "request_id": request_id}, "r:" + request_id, timeout=self._liveness)
            except MarketplaceUnavailable as error:
                if self._socket is not socket or self._closed:
                    return False
                log.warning("the demo marketplace stopped answering (%s); dropping the connection", error)
                transport = getattr(socket, "transport", None)
                if transport is not None:
                    transport.abort()
                return True
            except Exception:  # the authorisation ended: the reader sees it too
                return False
        return False

    def _dispatch(self, raw: Any) -> None:
        frame = _parse(raw)
        if frame is None or not isinstance(frame.get("type"), str):
            self._skip(raw, "not a JSON object with a type")
            return
        kind = frame["type"]
        try:
            if kind in ("ack", "items", "item", "history", "pong") or (kind == "error" and self._answers_request(frame)):
                self._answer(frame)
            elif kind == "error":
                log.warning("demo marketplace reported an error: %s %s", frame.get("code"), frame.get("message"))
            elif kind == "buyer_message":
                self._note_seq(frame)
                self._events.put_nowait(
                    BuyerMessage(
                        seq=int(frame["seq"]),
                        conversation_id=_text(frame, "conversation_id"),
                        buyer_id=_text(frame, "buyer_id"),
                        buyer_name=str(frame.get("buyer_name") or frame["buyer_id"]),
                        item_id=_text(frame, "item_id"),
                        text=_text(frame, "content"),
                        message_id=_text(frame, "message_id"),
                        sent_at=_number(frame.get("sent_at")),
                    )
                )
            elif kind == "order":
                if frame.get("kind") not in ("placed", "paid"):
                    raise ValueError(f"unknown order kind {frame.get('kind')!r}")
                self._note_seq(frame)
                self._events.put_nowait(
                    OrderEvent(
                        seq=int(frame["seq"]),
                        kind=frame["kind"],
                        order_id=_text(frame, "order_id"),
                        conversation_id=_text(frame, "conversation_id"),
                        buyer_id=_text(frame, "buyer_id"),
                        buyer_name=str(frame.get("buyer_name") or frame["buyer_id"]),
                        item_id=_text(frame, "item_id"),
                        amount_fen=int(frame["amount_fen"]),
                        at=_number(frame.get("at")),
                    )
                )
            elif kind == "seller_message":
                self._events.put_nowait(
                    SellerMessage(
                        seq=0,
                        conversation_id=_text(frame, "conversation_id"),
                        buyer_id=_text(frame, "buyer_id"),
                        item_id=_text(frame, "item_id"),
                        text=_text(frame, "content"),
                        message_id=_text(frame, "message_id"),
                        sent_at=_number(frame.get("sent_at")),
                    )
                )
            elif kind == "risk_paused":
                self._events.put_nowait(RiskPaused(str(frame.get("reason") or "risk_control"), str(frame.get("message") or ""), _moment(frame.get("at"))))
            elif kind == "risk_resumed":
                self._events.put_nowait(RiskResumed(str(frame.get("message") or ""), _moment(frame.get("at"))))
            elif kind == "captcha_required":
                self._events.put_nowait(CaptchaChallenge(_text(frame, "challenge_id"), _text(frame, "url"), _number(frame["expires_at"])))
            elif kind == "captcha_finished":
                self._events.put_nowait(CaptchaFinished(_text(frame, "challenge_id"), _text(frame, "status")))
            elif kind == "auth_expired":
                self._expire(str(frame.get("message") or "authorisation expired"))
            else:
                self._skip(raw, f"unknown frame type {kind!r}")
        except (KeyError, TypeError, ValueError) as error:
            self._skip(raw, f"{kind} frame without usable fields ({error})")

    def _skip(self, raw: Any, why: str) -> None:
        self.skipped_frames += 1
        shown = raw if isinstance(raw, str) else repr(raw)
        log.warning("skipped a frame from the demo marketplace: %s: %.200s", why, shown)

    def _note_seq(self, frame: dict[str, Any]) -> None:
        seq = int(frame["seq"])
        if self._last_seq is None or seq > self._last_seq:
            self._last_seq = seq

    def _expire(self, message: str) -> None:
        if self._ended:
            return
        self._ended = True
        log.warning("the demo marketplace no longer accepts the authorisation")
        self._events.put_nowait(AuthorisationExpired(message, time.time()))
        self._fail_pending(AuthorisationInvalid("the authorisation expired"))

    def _finish(self) -> None:
        self._events.put_nowait(_END)

    # -- requests --------------------------------------------------------------------

    @staticmethod
    def _request_key(frame: dict[str, Any]) -> str | None:
        if isinstance(frame.get("client_id"), str):
            return "c:" + frame["client_id"]
        if isinstance(frame.get("request_id"), str):
            return "r:" + frame["request_id"]
        return None

    def _answers_request(self, frame: dict[str, Any]) -> bool:
        key = self._request_key(frame)
        return key is not None and key in self._pending

    def _answer(self, frame: dict[str, Any]) -> None:
        key = self._request_key(frame)
        future = self._pending.pop(key, None) if key else None
        if future is None:
            log.info("an answer nobody waits for any more: %s", frame.get("type"))
            return
        if not future.done():
            future.set_result(frame)

    def _fail_pending(self, error: Exception) -> None:
        pending, self._pending = self._pending, {}
        for future in pending.values():
            if not future.done():
                future.set_exception(error)

    async def _send(self, frame: dict[str, Any]) -> None:
        socket = self._socket
        if socket is None:
            raise MarketplaceUnavailable("not connected to the demo marketplace")
        try:
            await socket.send(json.dumps(frame, ensure_ascii=False))
        except (websockets.exceptions.WebSocketException, OSError) as error:
            raise MarketplaceUnavailable(f"cannot send to the demo marketplace: {error}") from None

    async def _request(self, frame: dict[str, Any], key: str, *, timeout: float | None = None) -> dict[str, Any]:
        if self._ended:
            raise AuthorisationInvalid("the authorisation expired")
        future = asyncio.get_running_loop().create_future()
        self._pending[key] = future
        try:
            await self._send(frame)
            answer = await asyncio.wait_for(future, timeout or self._request_timeout)
        except asyncio.TimeoutError:
            raise MarketplaceUnavailable("the demo marketplace did not answer in time") from None
        finally:
            self._pending.pop(key, None)
        if answer.get("type") == "error":
            code = str(answer.get("code") or "error")
            if code in AUTH_ERROR_CODES:
                raise AuthorisationInvalid(str(answer.get("message") or code), code=_auth_code(code))
            raise SendRejected(str(answer.get("message") or code), code=code)
        return answer

    async def _query(self, frame: dict[str, Any]) -> dict[str, Any]:
        request_id = uuid.uuid4().hex
        return await self._request({**frame, "request_id": request_id}, "r:" + request_id)

    # -- the interface -------------------------------------------------------------------

    async def events(self) -> AsyncIterator[MarketplaceEvent]:  # type: ignore[override]
        if self._iterating:
            raise RuntimeError("only one events() iterator may be active")
        self._iterating = True
        try:
            while True:
                event = await self._events.get()
                if event is _END:
                    self._events.put_nowait(_END)  # a later iterator ends at once too
                    return
                yield event
                if isinstance(event, AuthorisationExpired):
                    return
        finally:
            self._iterating = False

    async def acknowledge(self, event: MarketplaceEvent) -> None:
        seq = getattr(event, "seq", 0) or 0
        if seq <= self._acked_seq:
            return
        self._acked_seq = seq
        if self._socket is not None:
            with contextlib.suppress(MarketplaceUnavailable):
                await self._send({"type": "ack_events", "up_to": seq})

    async def send_message(self, conversation_id: str, text: str, *, client_id: str | None = None) -> str:
        client_id = client_id or uuid.uuid4().hex
        answer = await self._request(
            {"type": "send_message", "client_id": client_id, "conversation_id": conversation_id, "content": text},
            "c:" + client_id,
        )
        message_id = answer.get("message_id")
        if not isinstance(message_id, (str, int)) or isinstance(message_id, bool) or message_id == "":
            # sent or not: unknown; a retry with the same client id is recognised by the marketplace
            raise MarketplaceUnavailable("the demo marketplace acknowledged a message without its id")
        return str(message_id)

    async def list_items(self) -> list[Item]:
        answer = await self._query({"type": "list_items"})
        return [_item(raw) for raw in answer.get("items", []) if isinstance(raw, dict)]

    async def get_item(self, item_id: str) -> Item | None:
        answer = await self._query({"type": "get_item", "item_id": item_id})
        raw = answer.get("item")
        return _item(raw) if isinstance(raw, dict) else None

    async def past_conversations(self, *, since: float | None = None, limit: int = 200) -> list[PastConversation]:
        frame: dict[str, Any] = {"type": "history", "limit": limit}
        if since is not None:
            frame["since"] = since
        answer = await self._query(frame)
        found = answer.get("conversations", [])
        if not isinstance(found, list):
            raise MarketplaceUnavailable("the demo marketplace answered the history request with unusable data")
        conversations = []
        for raw in found:
            try:
                conversations.append(
                    PastConversation(
                        conversation_id=_text(raw, "conversation_id"),
                        buyer_id=_text(raw, "buyer_id"),
                        buyer_name=str(raw.get("buyer_name") or raw["buyer_id"]),
                        item_id=_text(raw, "item_id"),
                        messages=tuple(
                            HistoryMessage(_text(m, "message_id"), _text(m, "role"), _text(m, "content"), _number(m.get("sent_at")))
                            for m in raw["messages"]
                        ),
                        side="buying" if raw.get("side") == "buying" else "selling",
                    )
                )
            except (KeyError, TypeError, ValueError) as error:
                log.warning("skipped a past conversation without usable fields (%s)", error)
        return conversations

    async def standing(self) -> AccountStanding:
        if self._standing is None:
            raise MarketplaceUnavailable("not connected to the demo marketplace")
        return self._standing

    async def challenge_status(self, challenge_id: str) -> str:
        import httpx
        base = self._authorisation.endpoint.rstrip("/")
        try:
            async with httpx.AsyncClient(trust_env=False, timeout=self._request_timeout) as client:
                response = await client.get(f"{base}/api/captcha/{quote(challenge_id, safe='')}")
        except httpx.HTTPError as error:
            raise MarketplaceUnavailable(f"demo marketplace unreachable: {type(error).__name__}") from None
        if response.status_code == 404:
            return "not_found"
        try:
            status = response.json().get("status") if response.status_code == 200 else None
        except ValueError:
            status = None
        if status not in ("pending", "complete", "failed", "expired"):
            raise MarketplaceUnavailable(f"demo marketplace gave no verification status (HTTP {response.status_code})")
        return status

    def owns_url(self, url: str) -> bool:
        """Pages of the marketplace's own address (scheme, host and port)."""
        try:
            page, own = urlsplit(url), urlsplit(self._authorisation.endpoint)
            return (page.scheme in ("http", "https") and page.scheme == own.scheme and bool(page.hostname)
                    and page.hostname == own.hostname and page.port == own.port and not page.username and not page.password)
        except ValueError:
            return False

    async def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        socket, self._socket = self._socket, None
        if socket is not None:
            await _close_quietly(socket)
        if self._reader is not None and self._reader is not asyncio.current_task():
            self._reader.cancel()
            with contextlib.suppress(asyncio.CancelledError, Exception):
                await self._reader
        self._fail_pending(MarketplaceUnavailable("the connector was closed"))
        self._finish()

    @property
    def account(self) -> AccountInfo | None:
        return self._account


def _parse(raw: Any) -> dict[str, Any] | None:
    if isinstance(raw, bytes):
        try:
            raw = raw.decode("utf-8")
        except UnicodeDecodeError:
            return None
    try:
        frame = json.loads(raw)
    except (TypeError, ValueError, RecursionError):
        return None
    return valid_unicode(frame) if isinstance(frame, dict) else None


def _text(frame: dict[str, Any], name: str) -> str:
    value = frame[name]
    if not isinstance(value, str):
        raise TypeError(f"{name} is not text")
    return value


def _number(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("not a number")
    return float(value)


def _moment(value: Any) -> float:
    """A time stamp, or now when the frame has none."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return time.time()
    return float(value)


def _auth_code(code: str) -> str:
    return "authorization_expired" if code == "auth_expired" else "authorization_invalid"


def _item(raw: dict[str, Any]) -> Item:
    return Item(
        item_id=_text(raw, "item_id"),
        title=_text(raw, "title"),
        price_fen=int(raw["price_fen"]),
        description=str(raw.get("description", "")),
        image_url=str(raw.get("image_url", "")),
        stock=int(raw.get("stock", 0)),
        status=str(raw.get("status", "on_sale")),
        tags=tuple(str(tag) for tag in raw.get("tags", ())),
    )


async def _close_quietly(socket: Any) -> None:
    with contextlib.suppress(Exception):
        await socket.close()


register_connector(MARKETPLACE_DEMO, DemoMarketConnector)
