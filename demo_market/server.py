"""The demo marketplace's web side: seller WebSocket, buyer page, phone
pages (QR authorisation, slider verification) and the driver API.

Everything answers on 127.0.0.1 only. Requests whose Host header names
another host are refused (a page elsewhere cannot reach the marketplace
through a rebound DNS name), driver and seller-side POSTs need a JSON body
with the JSON content type (a plain cross-site form cannot send one), and
every state-changing request and every WebSocket (seller's and buyer's)
that a web page makes (it carries an Origin) must come from the
marketplace's own pages: another site could otherwise send the POSTs that
have no body, or listen to a buyer's conversation.
"""

from __future__ import annotations

import asyncio
import json
import logging
from pathlib import Path
from typing import Any

from fastapi import FastAPI, Request, WebSocket, WebSocketDisconnect
from fastapi.responses import FileResponse, JSONResponse
from fastapi.staticfiles import StaticFiles

from . import catalogue
from .market import PROTOCOL_VERSION, QR_OUTCOMES, Market, MarketError, conversation_id_for, new_id, repaired

log = logging.getLogger("demo_market")

STATIC_DIR = Path(__file__).resolve().parent / "static"
HELLO_TIMEOUT_SECONDS = 10.0
MAX_FRAME_BYTES = 64 * 1024
ALLOWED_HOSTS = ("127.0.0.1", "localhost", "[::1]")
SAFE_METHODS = frozenset({"GET", "HEAD", "OPTIONS"})

CLOSE_AUTH_FAILED = 4401
CLOSE_AUTH_EXPIRED = 4403
CLOSE_PROTOCOL = 4400


def error_body(code: str, message: str, **extra: Any) -> dict[str, Any]:
    return {"success": False, "error": code, "code": code, "message": message, **extra}


async def read_json(request: Request) -> dict[str, Any]:
    content_type = request.headers.get("content-type", "").split(";")[0].strip().lower()
    if content_type != "application/json":
        raise MarketError("unsupported_media_type", "请求体必须是 JSON（Content-Type: application/json）。", 415)
    raw = await request.body()
    if len(raw) > MAX_FRAME_BYTES:
        raise MarketError("too_large", "请求体过大。", 413)
    try:
        body = json.loads(raw.decode("utf-8") or "null")
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise MarketError("malformed_json", "请求体不是有效的 JSON。") from None
    if not isinstance(body, dict):
        raise MarketError("malformed_json", "请求体必须是 JSON 对象。")
    return repaired(body)


def host_allowed(host_header: str | None) -> bool:
    if not host_header:
        return False
    host = host_header.rsplit(":", 1)[0] if not host_header.endswith("]") else host_header
    return host.lower() in ALLOWED_HOSTS


def create_app(market: Market) -> FastAPI:
    app = FastAPI(title="Demo marketplace", docs_url=None, redoc_url=None, openapi_url=None)
    app.state.market = market

    @app.middleware("http")
    async def guard(request: Request, call_next):
        if not host_allowed(request.headers.get("host")):
            return JSONResponse(error_body("forbidden_host", "只接受本机地址的请求。"), status_code=403)
        if request.method not in SAFE_METHODS and not origin_acceptable(request.headers):
            return JSONResponse(error_body("forbidden_origin", "只接受本演示市场自己页面的请求。"), status_code=403)
        try:
            return await call_next(request)
        except MarketError as error:  # raised inside dependencies
            return JSONResponse(error_body(error.code, error.message), status_code=error.status)

    @app.exception_handler(MarketError)
    async def market_error(_request: Request, error: MarketError):
        return JSONResponse(error_body(error.code, error.message), status_code=error.status)

    app.mount("/static", StaticFiles(directory=str(STATIC_DIR)), name="static")

    def page(name: str) -> FileResponse:
        return FileResponse(STATIC_DIR / name, media_type="text/html; charset=utf-8", headers={"Cache-Control": "no-store"})

    # -- pages ---------------------------------------------------------------------

    @app.get("/", include_in_schema=False)
    async def buyer_page():
        return page("buyer.html")

    @app.get("/qr/{session_id}", include_in_schema=False)
    async def qr_phone_page(session_id: str):
        try:
            market.scan_qr(session_id)
        except MarketError:
            pass  # the page itself shows that the session is unknown or over
        return page("qr.html")

    @app.get("/captcha/{challenge_id}", include_in_schema=False)
    async def captcha_page(challenge_id: str):
        return page("captcha.html")

    @app.get("/healthz")
    async def health():
        return {"ok": True, "protocol": PROTOCOL_VERSION}

    # -- buyer side (the buyer page) ------------------------------------------------

    @app.get("/api/buyer/buyers")
    async def list_buyers():
        return {"buyers": sorted(market.buyers.values(), key=lambda buyer: buyer["created_at"])}

    @app.post("/api/buyer/buyers")
    async def buyer_page_create_buyer(request: Request):
        body = await read_json(request)
        return {"success": True, "buyer": market.create_buyer(body.get("name"), body.get("buyer_id"))}

    @app.get("/api/buyer/items")
    async def list_items():
        return {"items": [market.item_view(item) for item in market.items.values()]}

    @app.get("/api/buyer/items/{item_id}")
    async def one_item(item_id: str):
        return {"item": market.item_view(market.item(item_id))}

    @app.get("/api/buyer/conversations/{buyer_id}")
    async def buyer_conversation(buyer_id: str, item_id: str | None = None):
        return {"buyer_id": buyer_id, "messages": market.buyer_messages(buyer_id, item_id)}

    @app.post("/api/buyer/messages")
    async def buyer_page_message(request: Request):
        body = await read_json(request)
        message = market.buyer_writes(body.get("buyer_id"), body.get("item_id"), body.get("content"))
        return {"success": True, "message": message}

    @app.post("/api/buyer/orders")
    async def buyer_page_order(request: Request):
        body = await read_json(request)
        return {"success": True, "order": market.place_order(body.get("buyer_id"), body.get("item_id"))}

    @app.post("/api/buyer/orders/{order_id}/pay")
    async def buyer_page_pay(order_id: str, request: Request):
        body = await read_json(request)
        return {"success": True, "order": market.pay_order(order_id, body.get("buyer_id"))}

    @app.get("/api/buyer/orders/{buyer_id}")
    async def buyer_orders(buyer_id: str):
        market.buyer(buyer_id)
        orders = [order for order in market.orders.values() if order["buyer_id"] == buyer_id]
        return {"orders": sorted(orders, key=lambda order: order["placed_at"])}

    @app.websocket("/buyer/ws")
    async def buyer_socket(websocket: WebSocket):
        if not host_allowed(websocket.headers.get("host")) or not origin_acceptable(websocket.headers):
            await websocket.close(code=CLOSE_PROTOCOL)
            return
        buyer_id = websocket.query_params.get("buyer_id", "")
        try:
            market.buyer(buyer_id)
        except MarketError:
            await websocket.close(code=CLOSE_PROTOCOL)
            return
        await websocket.accept()
        queue = market.subscribe_buyer(buyer_id)
        sender = asyncio.create_task(pump(websocket, queue))
        try:
            while True:  # the page sends nothing; reading notices when it leaves
                try:
                    await websocket.receive_text()
                except (WebSocketDisconnect, RuntimeError, KeyError):
                    break
        finally:
            market.unsubscribe_buyer(buyer_id, queue)
            sender.cancel()

    # -- phone pages: QR confirmation and slider ----------------------------------

    @app.get("/api/qr/sessions/{session_id}/phone")
    async def qr_phone_view(session_id: str):
        session = market.qr_session(session_id)
        return {
            "session_id": session_id,
            "status": session["status"],
            "expires_at": session["expires_at"],
            "accounts": [{"account_id": a.account_id, "name": a.name} for a in market.accounts.values()],
            "default_account_id": catalogue.DEFAULT_ACCOUNT_ID,
        }

    @app.post("/api/qr/sessions/{session_id}/confirm")
    async def qr_phone_confirm(session_id: str, request: Request):
        body = await read_json(request)
        session = market.confirm_qr(session_id, body.get("account_id"))
        return {"success": True, "status": session["status"]}

    @app.post("/api/qr/sessions/{session_id}/reject")
    async def qr_phone_reject(session_id: str):
        session = market.cancel_qr(session_id)
        return {"success": True, "status": session["status"]}

    @app.get("/api/captcha/{challenge_id}")
    async def captcha_status(challenge_id: str):
        challenge = market.captcha(challenge_id)
        return {"challenge_id": challenge_id, "status": challenge["status"], "expires_at": challenge["expires_at"]}

    @app.post("/api/captcha/{challenge_id}/solve")
    async def captcha_solve(challenge_id: str, request: Request):
        body = await read_json(request)
        challenge = market.solve_captcha(challenge_id, body.get("position"))
        return {"success": challenge["status"] == "complete", "status": challenge["status"]}

    # -- seller side over HTTP: the QR authorisation ---------------------------------

    @app.post("/api/qr/sessions")
    async def qr_open(request: Request):
        body = await read_json(request)
        view, secret = market.open_qr_session(body.get("expires_in"))
        return {"success": True, **view, "poll_secret": secret}

    def poll_secret(request: Request) -> str | None:
        return request.headers.get("x-qr-poll-secret")

    @app.get("/api/qr/sessions/{session_id}")
    async def qr_status(session_id: str, request: Request):
        session = market.qr_session(session_id, poll_secret(request), check_secret=True)
        return {"success": True, **market.qr_view(session, with_token=True)}

    @app.post("/api/qr/sessions/{session_id}/cancel")
    async def qr_cancel(session_id: str, request: Request):
        market.qr_session(session_id, poll_secret(request), check_secret=True)
        session = market.cancel_qr(session_id)
        return {"success": True, **market.qr_view(session)}

    @app.post("/api/qr/sessions/{session_id}/retry")
    async def qr_retry(session_id: str, request: Request):
        market.qr_session(session_id, poll_secret(request), check_secret=True)
        view, secret = market.retry_qr(session_id)
        return {"success": True, **view, "poll_secret": secret}

    # -- driver API -----------------------------------------------------------------

    @app.get("/api/driver/accounts")
    async def driver_accounts():
        return {"accounts": [market.account_view(account) for account in market.accounts.values()]}

    @app.post("/api/driver/accounts")
    async def driver_create_account(request: Request):
        body = await read_json(request)
        account = market.create_account(body.get("account_id"), body.get("name"))
        return {"success": True, "account": market.account_view(account)}

    @app.post("/api/driver/accounts/{account_id}/tokens")
    async def driver_issue_token(account_id: str):
        return {"success": True, "account_id": account_id, "token": market.issue_token(account_id)}

    @app.post("/api/driver/auth/expire")
    async def driver_expire(request: Request):
        body = await read_json(request)
        account_id = body.get("account_id", catalogue.DEFAULT_ACCOUNT_ID)
        count = market.expire_authorisation(account_id)
        return {"success": True, "account_id": account_id, "expired_tokens": count}

    @app.get("/api/driver/buyers")
    async def driver_buyers():
        return await list_buyers()

    @app.post("/api/driver/buyers")
    async def driver_create_buyer(request: Request):
        body = await read_json(request)
        return {"success": True, **market.create_buyer(body.get("name"), body.get("buyer_id"))}

    @app.post("/api/driver/messages")
    async def driver_message(request: Request):
        body = await read_json(request)
        message = market.buyer_writes(body.get("buyer_id"), body.get("item_id"), body.get("content"), create_buyer=True)
        return {"success": True, **message}

    @app.post("/api/driver/seller_messages")
    async def driver_seller_message(request: Request):
        body = await read_json(request)
        conversation_id = body.get("conversation_id")
        if conversation_id is None and isinstance(body.get("buyer_id"), str) and isinstance(body.get("item_id"), str):
            conversation_id = conversation_id_for(body["buyer_id"], body["item_id"])
        conversation = market.conversations.get(conversation_id) if isinstance(conversation_id, str) else None
        if conversation is None:
            raise MarketError("unknown_conversation", f"没有这个会话：{conversation_id}", 404)
        client_id = body.get("client_id") or new_id("driver")
        message = market.seller_writes(market.account(conversation.account_id), conversation_id, body.get("content"), client_id)
        return {"success": True, **message}

    @app.get("/api/driver/conversations/{buyer_id}")
    async def driver_conversation(buyer_id: str, item_id: str | None = None):
        return {"buyer_id": buyer_id, "messages": market.buyer_messages(buyer_id, item_id)}

    @app.get("/api/driver/sent")
    async def driver_sent(account_id: str = catalogue.DEFAULT_ACCOUNT_ID):
        market.account(account_id)
        return {"account_id": account_id, "sent": market.sent_by_client_id(account_id)}

    @app.post("/api/driver/orders")
    async def driver_order(request: Request):
        body = await read_json(request)
        order = market.place_order(body.get("buyer_id"), body.get("item_id"), create_buyer=True)
        if body.get("pay", True):
            order = market.pay_order(order["order_id"])
        return {"success": True, **order}

    @app.post("/api/driver/faults")
    async def driver_faults(request: Request):
        body = await read_json(request)
        return {"success": True, **market.arm_fault(body.get("request"), body.get("fault"), body.get("times", 1))}

    @app.post("/api/driver/risk")
    async def driver_risk(request: Request):
        body = await read_json(request)
        account_id = body.get("account_id", catalogue.DEFAULT_ACCOUNT_ID)
        action = body.get("action", "pause")
        if action == "pause":
            market.pause(account_id, str(body.get("reason") or "risk_control"), str(body.get("message") or "检测到异常操作，消息功能已暂停。"))
        elif action == "resume":
            market.resume(account_id, str(body.get("message") or "消息功能已恢复。"))
        else:
            raise MarketError("invalid_field", 'action 必须是 "pause" 或 "resume"。')
        return {"success": True, **market.account_view(market.account(account_id))}

    @app.post("/api/driver/risk/resume")
    async def driver_risk_resume(request: Request):
        body = await read_json(request)
        account_id = body.get("account_id", catalogue.DEFAULT_ACCOUNT_ID)
        market.resume(account_id, str(body.get("message") or "消息功能已恢复。"))
        return {"success": True, **market.account_view(market.account(account_id))}

    @app.post("/api/driver/captcha")
    async def driver_captcha(request: Request):
        body = await read_json(request)
        challenge = market.open_captcha(body.get("account_id", catalogue.DEFAULT_ACCOUNT_ID), body.get("expires_in"))
        return {"success": True, **public_challenge(challenge)}

    @app.get("/api/driver/captcha/{challenge_id}")
    async def driver_captcha_status(challenge_id: str):
        return public_challenge(market.captcha(challenge_id))

    @app.post("/api/driver/captcha/{challenge_id}/solve")
    async def driver_captcha_solve(challenge_id: str, request: Request):
        body = await read_json(request)
        outcome = body.get("outcome", "complete")
        if outcome not in ("complete", "failed"):
            raise MarketError("invalid_field", 'outcome 必须是 "complete" 或 "failed"。')
        return public_challenge(market.solve_captcha(challenge_id, 1.0 if outcome == "complete" else 0.0))

    @app.post("/api/driver/qr/next-outcome")
    async def driver_qr_next(request: Request):
        body = await read_json(request)
        outcome = body.get("outcome")
        if outcome not in QR_OUTCOMES:
            raise MarketError("invalid_field", "outcome 必须是 " + "、".join(QR_OUTCOMES) + " 之一。")
        market.next_qr_outcome = outcome
        return {"success": True, "outcome": outcome}

    @app.post("/api/driver/qr/{session_id}/outcome")
    async def driver_qr_outcome(session_id: str, request: Request):
        body = await read_json(request)
        outcome = body.get("outcome")
        if outcome not in QR_OUTCOMES:
            raise MarketError("invalid_field", "outcome 必须是 " + "、".join(QR_OUTCOMES) + " 之一。")
        session = market.qr_session(session_id)
        session["outcome"] = outcome
        return {"success": True, "session_id": session_id, "outcome": outcome}

    @app.post("/api/driver/qr/{session_id}/scan")
    async def driver_qr_scan(session_id: str):
        return {"success": True, **market.qr_view(market.scan_qr(session_id))}

    @app.post("/api/driver/qr/{session_id}/confirm")
    async def driver_qr_confirm(session_id: str, request: Request):
        body = await read_json(request)
        session = market.confirm_qr(session_id, body.get("account_id", catalogue.DEFAULT_ACCOUNT_ID))
        return {"success": True, **market.qr_view(session)}

    @app.post("/api/driver/qr/{session_id}/reject")
    async def driver_qr_reject(session_id: str):
        return {"success": True, **market.qr_view(market.cancel_qr(session_id))}

    # -- seller WebSocket -------------------------------------------------------------

    @app.websocket("/seller/ws")
    async def seller_socket(websocket: WebSocket):
        if not host_allowed(websocket.headers.get("host")) or not origin_acceptable(websocket.headers):
            await websocket.close(code=CLOSE_PROTOCOL)
            return
        await websocket.accept()
        account = await seller_handshake(websocket, market)
        if account is None:
            return
        queue = market.subscribe_seller(account.account_id)
        sender = asyncio.create_task(pump(websocket, queue))
        try:
            while True:
                try:
                    text = await websocket.receive_text()
                except (WebSocketDisconnect, RuntimeError, KeyError):
                    break
                reply = handle_seller_frame(market, account, text, queue)
                if reply is DROP_CONNECTION:
                    await safe_close(websocket, 1011)
                    break
                if reply is not None:
                    queue.put_nowait(reply)
        finally:
            market.unsubscribe_seller(account.account_id, queue)
            sender.cancel()

    return app


def origin_acceptable(headers) -> bool:
    """No Origin (a program: the bot, the tests' driver) or the
    marketplace's own (its pages: buyer page, phone pages)."""
    origin = headers.get("origin")
    if origin is None:
        return True
    return origin == f"http://{headers.get('host', '')}"


def public_challenge(challenge: dict[str, Any]) -> dict[str, Any]:
    return {key: challenge[key] for key in ("challenge_id", "account_id", "url", "expires_at", "status")}


def frame_text(frame: dict[str, Any]) -> str | None:
    """The frame as the text of a WebSocket message, or None (logged) when it
    cannot be one."""
    try:
        text = json.dumps(frame, ensure_ascii=False)
        text.encode("utf-8")
    except (TypeError, ValueError) as error:
        log.error("skipped a %s frame that cannot be sent: %s", frame.get("type"), error)
        return None
    return text


async def pump(websocket: WebSocket, queue: asyncio.Queue) -> None:
    """Sends the queue's frames until the socket closes; an "auth_expired"
    frame is the last one and closes the connection."""
    try:
        while True:
            frame = await queue.get()
            text = frame_text(frame)
            if text is None:  # one frame that cannot go out must not end the delivery of the others
                continue
            await websocket.send_text(text)
            if frame.get("type") == "auth_expired":
                await websocket.close(code=CLOSE_AUTH_EXPIRED)
                return
    except (WebSocketDisconnect, RuntimeError, ConnectionError):
        return
    except asyncio.CancelledError:
        raise
    except Exception:  # a socket that broke off mid-send
        log.debug("send to a closed socket", exc_info=True)
    # nothing more can go out: the connection ends, so that the other side
    # reconnects instead of waiting on a connection that delivers nothing
    await safe_close(websocket, 1011)


async def seller_handshake(websocket: WebSocket, market: Market):
    """The first frame must be "hello" with the protocol version and a token."""
    try:
        text = await asyncio.wait_for(websocket.receive_text(), HELLO_TIMEOUT_SECONDS)
    except (asyncio.TimeoutError, WebSocketDisconnect, RuntimeError, KeyError):
        await safe_close(websocket, CLOSE_PROTOCOL)
        return None
    try:
        frame = repaired(json.loads(text))
    except ValueError:
        frame = None
    if not isinstance(frame, dict) or frame.get("type") != "hello":
        await refuse(websocket, "hello_required", 'the first frame must be {"type":"hello",...}', CLOSE_PROTOCOL)
        return None
    if frame.get("protocol") != PROTOCOL_VERSION:
        await refuse(websocket, "unsupported_protocol", f"this marketplace speaks protocol {PROTOCOL_VERSION}", CLOSE_PROTOCOL)
        return None
    try:
        account = market.authenticate(frame.get("token"))
    except MarketError as error:
        await refuse(websocket, error.code, error.message, CLOSE_AUTH_EXPIRED if error.code == "auth_expired" else CLOSE_AUTH_FAILED)
        return None
    resume_after = frame.get("resume_after")
    if resume_after is not None and (isinstance(resume_after, bool) or not isinstance(resume_after, int)):
        await refuse(websocket, "invalid_field", "resume_after must be a whole number", CLOSE_PROTOCOL)
        return None
    pending = [
        {"challenge_id": c["challenge_id"], "url": c["url"], "expires_at": c["expires_at"]}
        for c in market.captchas.values()
        if c["account_id"] == account.account_id and not c.get("qr_session_id") and market.captcha(c["challenge_id"])["status"] == "pending"
    ]
    await websocket.send_text(
        json.dumps(
            {
                "type": "welcome",
                "protocol": PROTOCOL_VERSION,
                "account_id": account.account_id,
                "account_name": account.name,
                "is_demo": True,
                "server_time": market.clock(),
                "last_seq": account.last_seq,
                "acked_seq": account.acked_seq,
                "risk_paused": account.risk_paused,
                "risk_message": account.risk_message,
                "pending_captcha": pending[-1] if pending else None,
            },
            ensure_ascii=False,
        )
    )
    for event in market.replay(account, resume_after):
        text = frame_text(event)
        if text is not None:
            await websocket.send_text(text)
    return account


async def refuse(websocket: WebSocket, code: str, message: str, close_code: int) -> None:
    try:
        await websocket.send_text(json.dumps({"type": "error", "code": code, "message": message}, ensure_ascii=False))
    except Exception:
        pass
    await safe_close(websocket, close_code)


async def safe_close(websocket: WebSocket, code: int) -> None:
    try:
        await websocket.close(code=code)
    except Exception:
        pass


# what handle_seller_frame answers when a fault the driver armed ends the connection
DROP_CONNECTION: Any = object()


def handle_seller_frame(market: Market, account, text: str, queue: asyncio.Queue) -> dict[str, Any] | None:
    """Answers one frame of a connected seller; a frame it cannot use gets an
    "error" answer and the connection stays."""
    if len(text) > MAX_FRAME_BYTES:
        return {"type": "error", "code": "frame_too_large", "message": f"frames are limited to {MAX_FRAME_BYTES} bytes"}
    try:
        frame = repaired(json.loads(text))
    except (ValueError, RecursionError):
        return {"type": "error", "code": "malformed_frame", "message": "the frame is not JSON"}
    if not isinstance(frame, dict) or not isinstance(frame.get("type"), str):
        return {"type": "error", "code": "malformed_frame", "message": 'a frame is a JSON object with a "type"'}
    kind = frame["type"]
    request_id = frame.get("request_id")
    echo = {"request_id": request_id} if isinstance(request_id, (str, int)) and not isinstance(request_id, bool) else {}
    fault = market.take_fault(kind)
    if fault == "drop":
        return DROP_CONNECTION
    if fault == "garbage":  # the answer's type, every field of the wrong kind
        return {"type": {"list_items": "items", "get_item": "item"}.get(kind, kind), "conversations": 17, "items": 17,
                "item": 17, "message_id": None, **echo}
    try:
        if kind == "ping":
            return {"type": "pong", **echo}
        if kind == "send_message":
            client_id = frame.get("client_id")
            try:
                message = market.seller_writes(account, frame.get("conversation_id"), frame.get("content"), client_id, origin=queue)
            except MarketError as error:
                extra = {"client_id": client_id} if isinstance(client_id, str) else {}
                return {"type": "error", "code": error.code, "message": error.message, **extra, **echo}
            return {
                "type": "ack",
                "client_id": client_id,
                "message_id": message["message_id"],
                "conversation_id": message["conversation_id"],
                "sent_at": message["sent_at"],
                "duplicate": bool(message.get("duplicate")),
                **echo,
            }
        if kind == "ack_events":
            market.acknowledge(account, frame.get("up_to"))
            return None
        if kind == "list_items":
            return {"type": "items", "items": market.shop_items(account.account_id), **echo}
        if kind == "get_item":
            item_id = frame.get("item_id")
            item = market.items.get(item_id) if isinstance(item_id, str) else None
            found = item if item is not None and item["account_id"] == account.account_id else None
            return {"type": "item", "item": market.item_view(found) if found else None, **echo}
        if kind == "history":
            conversations = market.history(account, frame.get("since"), frame.get("limit", 200))
            return {"type": "history", "conversations": conversations, **echo}
        if kind == "hello":
            return {"type": "error", "code": "already_authenticated", "message": "hello was already accepted", **echo}
        return {"type": "error", "code": "unknown_type", "message": f"unknown frame type {kind!r}", **echo}
    except MarketError as error:
        return {"type": "error", "code": error.code, "message": error.message, **echo}
