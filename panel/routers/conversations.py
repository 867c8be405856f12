"""The conversation workspace: lists, histories, the seller's actions as
commands for the bot, command status, the live event WebSocket and the
operator page. The data routes are plain functions, so they run on the
server's worker threads and never hold up the event loop that serves the
WebSocket."""

from __future__ import annotations

import asyncio
import contextlib
from typing import Any

from fastapi import APIRouter, Request, WebSocket, WebSocketDisconnect
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse, Response

from http_edge.answers import answer
from http_edge.bodies import MalformedBody, read_form, read_json
from panel_settings import get_settings
from services import conversations as service
from services.conversations import BadRequest
from storage.conversations import MAX_HISTORY_LIMIT, MAX_LIST_LIMIT
from web_templates import render_page

router = APIRouter(tags=["conversations"])

OPERATOR_LIST_LIMIT = 80


@router.get("/operator")
def operator_page(request: Request) -> Response:
    return render_page(request, "operator.html", {"list_limit": OPERATOR_LIST_LIMIT})


@router.get("/api/conversations")
def conversations(limit: str | None = None) -> JSONResponse:
    count = service.parse_limit(limit, service.DEFAULT_LIST_LIMIT, MAX_LIST_LIMIT)
    return answer({"success": True, "conversations": service.list_conversations(count)})


@router.get("/api/manual_modes")
def manual_modes() -> JSONResponse:
    return answer(service.manual_modes())


@router.get("/api/conversations/{conversation_id}/history")
def history(conversation_id: str, limit: str | None = None) -> JSONResponse:
    count = service.parse_limit(limit, 200, MAX_HISTORY_LIMIT)
    return answer(service.history(conversation_id, count))


@router.post("/api/conv/{conversation_id}/takeover")
def takeover(conversation_id: str) -> JSONResponse:
    return answer(service.queue_action(conversation_id, "takeover"))


@router.post("/api/conv/{conversation_id}/release")
def release(conversation_id: str) -> JSONResponse:
    return answer(service.queue_action(conversation_id, "release"))


@router.post("/api/conv/{conversation_id}/restore_auto_reply")
def restore_auto_reply(conversation_id: str) -> JSONResponse:
    return answer(service.queue_action(conversation_id, "restore_auto_reply"))


@router.post("/api/conv/{conversation_id}/stop_auto_reply")
def stop_auto_reply(conversation_id: str) -> JSONResponse:
    return answer(service.queue_action(conversation_id, "stop_auto_reply"))


async def _send_fields(request: Request) -> tuple[Any, Any]:
    """``content`` and ``user_id`` from a form (the pages) or a JSON body."""
    content_type = request.headers.get("content-type", "").split(";", 1)[0].strip().lower()
    try:
        if content_type == "application/json":
            body = await read_json(request)
            return body.get("content"), body.get("user_id")
        form = await read_form(request)
    except MalformedBody:
        raise BadRequest(400, service.MESSAGE_NOT_TEXT) from None
    contents = form.getlist("content")
    if len(contents) > 1:
        raise BadRequest(400, service.MESSAGE_NOT_TEXT)
    content = contents[0] if contents else None
    user_id = form.get("user_id")
    # an uploaded file is not text
    if content is not None and not isinstance(content, str):
        raise BadRequest(400, service.MESSAGE_NOT_TEXT)
    if user_id is not None and not isinstance(user_id, str):
        raise BadRequest(400, service.MESSAGE_WRONG_BUYER)
    return content, user_id


@router.post("/api/conv/{conversation_id}/send")
async def send(conversation_id: str, request: Request) -> JSONResponse:
    content, user_id = await _send_fields(request)
    return answer(await run_in_threadpool(service.queue_send, conversation_id, content, user_id))


@router.get("/api/commands/{command_id}/status")
def command_status(command_id: str) -> JSONResponse:
    return answer(service.command_status(command_id))


def _customer_view(websocket: WebSocket) -> bool:
    if websocket.query_params.get("view", "").strip().lower() == "customer":
        return True
    settings = get_settings()
    user = getattr(websocket.state, "user", None)
    developer = settings.ui_mode == "developer" and bool(user and user.is_admin)
    return settings.ui_mode == "customer" and not developer


@router.websocket("/ws/events")
async def events(websocket: WebSocket) -> None:
    await websocket.accept()
    hub = service.event_hub()
    subscriber = hub.subscribe(_customer_view(websocket))

    async def drain_incoming() -> None:
        # the pages send nothing; reading notices the close
        with contextlib.suppress(WebSocketDisconnect, RuntimeError):
            while True:
                message = await websocket.receive()
                if message.get("type") == "websocket.disconnect":
                    return

    reader = asyncio.create_task(drain_incoming())
    try:
        while True:
            getter = asyncio.create_task(subscriber.queue.get())
            done, _ = await asyncio.wait({getter, reader}, return_when=asyncio.FIRST_COMPLETED)
            if reader in done:
                getter.cancel()
                break
            frame = getter.result()
            if frame is None:  # fell behind: the page reconnects and reloads
                await websocket.close(code=1013)
                break
            await websocket.send_text(frame)
    except (WebSocketDisconnect, RuntimeError):
        pass
    finally:
        hub.unsubscribe(subscriber)
        reader.cancel()
