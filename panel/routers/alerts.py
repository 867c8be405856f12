"""Alerts tab: the alert configuration and the alerts that fired."""

from __future__ import annotations

import time

from fastapi import APIRouter, Request
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from http_edge.answers import answer
from http_edge.bodies import read_json
from services.alerts import PRESETS, AlertConfigStore
from storage.database import get_database

router = APIRouter(tags=["alerts"])
MAX_BODY = 512 * 1024


@router.get("/api/business_alerts")
def get_config() -> JSONResponse:
    return answer({"success": True, "config": AlertConfigStore(get_database()).load(), "presets": list(PRESETS)})


@router.post("/api/business_alerts/save")
async def save_config(request: Request) -> JSONResponse:
    body = await read_json(request, limit=MAX_BODY)
    await run_in_threadpool(AlertConfigStore(get_database()).save, body, time.time())
    return answer({"success": True, "message": "提醒配置已保存"})


@router.get("/api/business_alerts/events")
def recent_alerts() -> JSONResponse:
    store = AlertConfigStore(get_database())
    return answer({"success": True, "events": store.recent(), "unread": store.unread_count()})


@router.post("/api/business_alerts/events/read")
def mark_read() -> JSONResponse:
    AlertConfigStore(get_database()).mark_read()
    return answer({"success": True, "message": ""})
