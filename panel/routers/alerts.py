"""Alerts tab: the alert configuration and the alerts that fired."""

from __future__ import annotations

import json
import time

from fastapi import APIRouter, Request
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from services.alerts import PRESETS, AlertConfigError, AlertConfigStore
from storage.database import get_database

router = APIRouter(tags=["alerts"])
NO_STORE = {"Cache-Control": "no-store"}
MAX_BODY = 512 * 1024


def _answer(document, status: int = 200) -> JSONResponse:
    return JSONResponse(document, status_code=status, headers=NO_STORE)


@router.get("/api/business_alerts")
def get_config() -> JSONResponse:
    return _answer({"success": True, "config": AlertConfigStore(get_database()).load(), "presets": list(PRESETS)})


@router.post("/api/business_alerts/save")
async def save_config(request: Request) -> JSONResponse:
    raw = await request.body()
    if len(raw) > MAX_BODY:
        return _answer({"success": False, "message": "请求内容过大"}, 413)
    try:
        body = json.loads(raw or b"null")
    except ValueError:
        return _answer({"success": False, "message": "请求内容必须是 JSON"}, 400)
    try:
        await run_in_threadpool(AlertConfigStore(get_database()).save, body, time.time())
    except AlertConfigError as error:
        return _answer({"success": False, "message": error.message}, 400)
    return _answer({"success": True, "message": "提醒配置已保存"})


@router.get("/api/business_alerts/events")
def recent_alerts() -> JSONResponse:
    store = AlertConfigStore(get_database())
    return _answer({"success": True, "events": store.recent(), "unread": store.unread_count()})


@router.post("/api/business_alerts/events/read")
def mark_read() -> JSONResponse:
    AlertConfigStore(get_database()).mark_read()
    return _answer({"success": True, "message": ""})
