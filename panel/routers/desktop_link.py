"""The seller's switches for the desktop notifications (settings tab):
``GET /api/settings/desktop_notifications`` answers ``success`` and
``kinds`` ({kind: on}); ``POST`` takes {kind: bool} for some or all kinds."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse

from panel_settings import DESKTOP_NOTIFY_SETTINGS, get_desktop_notify_settings

router = APIRouter(tags=["settings"])

NO_STORE = {"Cache-Control": "no-store"}
MESSAGE_SAVED = "桌面通知设置已保存。"
MESSAGE_INVALID = "桌面通知设置有误：每一项只能是开启或关闭。"


@router.get("/api/settings/desktop_notifications")
def desktop_notifications() -> JSONResponse:
    return JSONResponse({"success": True, "kinds": get_desktop_notify_settings()}, headers=NO_STORE)


@router.post("/api/settings/desktop_notifications")
async def save_desktop_notifications(request: Request) -> JSONResponse:
    from services.settings_service import write_settings

    try:
        body: Any = await request.json()
    except ValueError:
        body = None
    if not isinstance(body, dict) or not body or any(
        kind not in DESKTOP_NOTIFY_SETTINGS or not isinstance(value, bool) for kind, value in body.items()
    ):
        return JSONResponse({"success": False, "message": MESSAGE_INVALID}, status_code=400, headers=NO_STORE)
    write_settings({DESKTOP_NOTIFY_SETTINGS[kind]: "1" if on else "0" for kind, on in body.items()})
    return JSONResponse(
        {"success": True, "message": MESSAGE_SAVED, "kinds": get_desktop_notify_settings()}, headers=NO_STORE
    )
