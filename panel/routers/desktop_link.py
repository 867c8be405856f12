"""The seller's switches for the desktop notifications (settings tab):
``GET /api/settings/desktop_notifications`` answers ``success`` and
``kinds`` ({kind: on}); ``POST`` takes {kind: bool} for some or all kinds."""

from __future__ import annotations

from fastapi import APIRouter, Request
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from http_edge.answers import answer
from http_edge.bodies import read_json
from http_edge.refusal import Refusal
from panel_settings import DESKTOP_NOTIFY_SETTINGS, get_desktop_notify_settings

router = APIRouter(tags=["settings"])

MESSAGE_SAVED = "桌面通知设置已保存。"
MESSAGE_INVALID = "桌面通知设置有误：每一项只能是开启或关闭。"


@router.get("/api/settings/desktop_notifications")
def desktop_notifications() -> JSONResponse:
    return answer({"success": True, "kinds": get_desktop_notify_settings()})


@router.post("/api/settings/desktop_notifications")
async def save_desktop_notifications(request: Request) -> JSONResponse:
    from services.settings_service import write_settings

    body = await read_json(request)
    if not body or any(kind not in DESKTOP_NOTIFY_SETTINGS or not isinstance(on, bool) for kind, on in body.items()):
        raise Refusal(MESSAGE_INVALID, code="invalid_settings")
    await run_in_threadpool(write_settings, {DESKTOP_NOTIFY_SETTINGS[kind]: "1" if on else "0" for kind, on in body.items()})
    return answer({"success": True, "message": MESSAGE_SAVED, "kinds": get_desktop_notify_settings()})
